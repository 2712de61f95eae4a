// Helpers shared by the arms of the /api/attendance dispatcher: the strict date
// and clock readers of route input, the closed-month guard of every dated change,
// the caller's person, and the decision history of requests.
// Thread-safety: pure functions, apart from the reads and writes on the caller's
// connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.h"
#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::web {

// Exactly "YYYY-MM-DD" with ASCII digits, a real calendar date.
Result<NaiveDate> parse_iso_date(std::string_view text);
// "H:M" with hour 0..23 and minute 0..59, surrounding white space ignored.
std::optional<std::int64_t> parse_hhmm_minutes(std::string_view text);
// Hours and minutes of "H:M..." with every unreadable part read as 0.
std::int64_t lenient_clock_minutes(std::string_view text);
// The valid dates of a JSON array of texts, ascending and without repeats.
std::vector<std::string> parse_date_list(std::string_view text);

NaiveDate today_date();
// The attendance date of now under the day cutoff, else today's local date.
std::string default_attendance_date(const std::string& database_path);

// Refuses a change dated in a closed month.
Result<void> ensure_month_open(db::Connection& conn, std::string_view date_text);
std::optional<std::string> ensure_month_open_text(db::Connection& conn, std::string_view date_text);

// The active person identity of a user number.
Result<std::int64_t> current_person_id(db::Connection& conn, std::int64_t user_no);

// None for attendance staff; otherwise the account's own person (or none).
std::optional<std::uint32_t> self_scope_user_no(const auth::Session& session);

// Appends one decision row and, when the request is no longer pending, closes
// its open approval steps with its status.
Result<void> record_request_approval(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                     std::int64_t stage, std::string_view decision, std::int64_t actor_id,
                                     bool by_staff, std::string_view note);

}  // namespace veko::web
