// After-hours exemptions: the record as JSON, the staff list of a month, the
// final decision, the applicant's withdrawal and the staff's voiding of an
// approved exemption. Filing is the portal's.
// Thread-safety: functions on the caller's connection, inside its transaction
// where they write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

// Columns 0..7: id, work_date, quota_minutes, reason, status, review_note,
// created_at, reviewed_at.
Result<nlohmann::json> ot_exempt_to_json(const db::Statement& row);

// {"ok":true,"month","rows"} with each row's user, name, emp_id and whether
// its month is closed; withdrawn ones left out.
Result<std::string> list_ot_exemptions(db::Connection& conn, std::string_view month);

Result<void> review_after_hours_exemption(db::Connection& conn, std::int64_t id, std::string_view decision,
                                          std::int64_t reviewer, std::string_view note);

Result<void> withdraw_ot_exemption(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                   std::optional<std::int64_t> own_user_no);

// Voids an approved exemption; `self_approved` when a system administrator
// voids their own. Returns the answer for the staff.
Result<std::string> cancel_after_hours_exemption(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                                 std::string_view note, bool self_approved);

}  // namespace veko::requests
