// The final decision of a pending leave, overtime request or punch
// correction: the checks an approval must still pass, then the guarded status
// change. The approval flow calls these at its last step; the staff review
// routes call them when they decide directly.
// Thread-safety: runs inside the caller's transaction on its connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

Result<void> review_leave_request(db::Connection& conn, std::int64_t id, std::string_view decision,
                                  std::int64_t reviewer, std::string_view note);
Result<void> review_overtime_request(db::Connection& conn, std::int64_t id, std::string_view decision,
                                     std::string_view note, std::int64_t reviewer);
Result<void> review_punch_correction(db::Connection& conn, std::int64_t id, std::string_view decision,
                                     std::string_view note, std::int64_t reviewer);

}  // namespace veko::requests
