// The overtime helpers the overtime arms share: the import gate, the one
// insert of a filed or imported request, a batch's first closed month and the
// name of a new import batch.
// Thread-safety: plain functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "web/routes/api.h"

namespace veko::web::requests {

struct OvertimeRow {
  std::int64_t user_no = 0;
  std::string work_date, start_time, end_time, reason, apply_timing, pay_type;
};

struct ImportTag {
  std::string name, review_note;
};

// 403 "只有考勤人員可以匯入加班" for an account without the attendance permission.
std::optional<ApiResponse> import_gate(const ApiRequest& r);

// A pending request, or with a batch an approved imported row; the new id.
Result<std::int64_t> insert_overtime_request(db::Connection& conn, const OvertimeRow& row, std::int64_t actor,
                                             const std::optional<ImportTag>& batch);

// The first month of the batch's approved rows that is closed, or none.
Result<std::optional<std::string>> first_closed_month_of_batch(db::Connection& conn, std::string_view batch);

// "OT" and the local time to the second, with "-2", "-3", ... while taken.
Result<std::string> new_batch_name(db::Connection& conn);

}  // namespace veko::web::requests
