// Cancelling an approved leave (銷假), whole or some of its dates: filing the
// cancellation with steps derived from the leave's own, withdrawing it, and
// the final decision that takes the days back. Every function runs inside the
// caller's immediate transaction; dropping caches and push messages after the
// commit are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct FiledCancellation {
  std::int64_t id = 0;
  std::string message;  // the answer for the applicant
};

// `cancel_dates` empty for the whole leave, else a comma list or a JSON array
// of dates. `own_user_no` set: only that person's leave.
Result<FiledCancellation> request_leave_cancellation(db::Connection& conn, std::int64_t leave_id,
                                                     std::string_view reason, std::string_view cancel_dates,
                                                     std::int64_t actor, std::optional<std::int64_t> own_user_no);

Result<void> withdraw_leave_cancellation(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                         std::optional<std::int64_t> own_user_no);

// The final decision ("approved" or "rejected") of a pending cancellation.
Result<void> review_leave_cancellation(db::Connection& conn, std::int64_t id, std::string_view decision,
                                       std::int64_t reviewer, std::string_view note, bool by_staff);

// The sorted, distinct dates removed from a leave by approved partial cancellations.
Result<std::vector<std::string>> cancellation_dates_of_leave(db::Connection& conn, std::int64_t leave_id);
// (work date, units) of a leave by date.
Result<std::vector<std::pair<std::string, double>>> leave_days_of_request(db::Connection& conn, std::int64_t leave_id);
// Each distinct month of the dates must be open.
Result<void> ensure_months_open(db::Connection& conn, const std::vector<std::string>& dates);
// The leave's charged days, or its whole date range without day rows, must be open.
Result<void> ensure_leave_months_open(db::Connection& conn, std::int64_t leave_id);

}  // namespace veko::requests
