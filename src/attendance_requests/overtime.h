// Overtime requests: one span of clock time on one work date (it may run past
// midnight) claimed as overtime of one staff member. The input check, the two
// inserts (filed and pending, or imported and approved), filing with its
// approval start and audit row, the applicant's withdrawal and the staff list.
// Thread-safety: every function runs on the caller's connection inside the
// caller's immediate transaction and never begins or commits one; pushes and
// webhooks after the commit are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attendance_requests/overtime_caps.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

// A users row of the number that is staff in service (active or leave pending).
Result<bool> working_staff_exists(db::Connection& conn, std::int64_t user_no);

struct ValidatedOvertime {
  std::string work_date, start_time, end_time, reason, apply_timing, pay_type;
  std::int64_t minutes = 0;
  std::uint32_t user_no = 0;
};

// The first rule broken, or the normalised request. `batch` holds the rows
// already accepted in the same import, which count for the overlap.
Result<ValidatedOvertime> validate_overtime_request(db::Connection& conn, std::int64_t user_no,
                                                    std::string_view work_date, std::string_view start_time,
                                                    std::string_view end_time, std::string_view reason,
                                                    std::optional<std::string_view> apply_timing,
                                                    std::optional<std::string_view> pay_type,
                                                    const std::vector<ValidatedOvertime>& batch);

struct OvertimeImportTag {
  std::string batch, review_note;
};

// Without a tag a pending request; with one an approved row of that batch,
// reviewed by the importing `actor`. Returns the new id.
Result<std::int64_t> insert_overtime_request(db::Connection& conn, const ValidatedOvertime& row, std::int64_t actor,
                                             const std::optional<OvertimeImportTag>& tag);

struct OvertimeFiling {
  std::int64_t user_no = 0;
  std::string work_date, start_time, end_time, reason;
  std::optional<std::string> apply_timing, pay_type;
};

struct FiledOvertime {
  std::int64_t id = 0;
  double month_hours = 0, three_month_hours = 0;  // rounded to two decimals
  std::string cap_warning;
  std::optional<OvertimeCap> ot_cap;
  std::string msg;
};

// Check, block-mode cap, insert, approval start and audit row. The user number
// is already parsed and scoped by the caller.
// Requires: an open immediate transaction; `actor` is the filing account.
Result<FiledOvertime> file_overtime_request(db::Connection& conn, const OvertimeFiling& filing, std::int64_t actor);

// The applicant's withdrawal of a pending overtime request or punch correction
// (kind "overtime" or "correction"): the row becomes 'rejected' with the note
// "申請人撤回", its steps are closed. `own_user_no` set: only that person's.
// Requires: an open immediate transaction.
Result<void> withdraw_overtime_request(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                       std::optional<std::int64_t> own_user_no);
Result<void> withdraw_punch_correction(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                       std::optional<std::int64_t> own_user_no);

// {"ok":true,"from","to","rows":[...]}: at most 500 requests of the range,
// pending first, each with its span, cap and legal-hour figures.
Result<std::string> list_overtime_requests(db::Connection& conn, std::string_view from, std::string_view to);

}  // namespace veko::requests
