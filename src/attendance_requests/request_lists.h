// The applicant's own view of his requests: the newest leaves (with what can
// still be cancelled), overtime requests and punch corrections, the pending
// ones in one list and the leave cancellations. Read-only.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

// {"ok","leaves","overtime","corrections","pending","cancellations"} of one
// user number, only rows of the current holder of that number.
Result<nlohmann::json> list_leave_cancellations(db::Connection& conn, std::int64_t user_no);

// A withdrawal of overtime and corrections is stored as 'rejected' with the
// note "申請人撤回"; it is shown as "withdrawn".
std::string display_request_status(std::string_view status, std::string_view review_note);

// The SQL expression naming the position of the first deputy step of request
// (`kind_expr`, `id_expr`), '' when there is none. Both are fixed SQL of the
// caller, never input.
std::string delegate_position_sql(std::string_view kind_expr, std::string_view id_expr);

}  // namespace veko::requests
