// Filing and withdrawing a leave request. Both run inside the caller's
// immediate transaction and never commit: a refusal or error anywhere leaves
// the caller to roll back everything written so far (request, day rows,
// attachments, outing link, steps). Dropping caches and sending push and
// webhook messages after the commit are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

struct LeaveFiling {
  std::int64_t user_no = 0;
  std::string start_date, end_date, leave_type, duration_kind, part, start_time, end_time, reason;
  std::string doc_no, delegate_external, delegate_note, trip_location;
  std::optional<std::int64_t> delegate_user_no;
  std::string attachments;  // staged upload keys joined by commas
  std::string outing_id;    // as received; anything but a whole number >= 1 is ignored
};

struct FiledLeave {
  std::int64_t id = 0;
  std::string label;  // the leave type's label, for the messages after the commit
};

// Requires: an open immediate transaction; `actor` is the filing account.
Result<FiledLeave> file_leave_request(db::Connection& conn, const LeaveFiling& filing, std::int64_t actor);

// Withdraws a pending leave. `own_user_no` set: only that person's leave.
// Requires: an open immediate transaction.
Result<void> withdraw_leave_request(db::Connection& conn, std::int64_t id, std::int64_t actor,
                                    std::optional<std::int64_t> own_user_no);

// Every date from `first` to `last` must be in an open month.
Result<void> ensure_range_open(db::Connection& conn, std::string_view first, std::string_view last);

}  // namespace veko::requests
