// The dashboard data of GET /api/overview: the caller's to-do list, the link and
// collection summaries, and in the full form today's counts and a time-ordered
// feed of door events, door commands, link changes, the daily backup and program
// updates (at most 200 items, newest first) beside the home page cards. Which
// blocks appear depends on the caller's permissions. Reads the database, apart
// from deleting to-do dismissals and snoozes that no longer hold; never contacts
// a controller.
// Thread-safety: each call opens its own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "core/error.h"

namespace veko {

// A stored local time "YYYY-MM-DD HH:MM:SS" (blanks around allowed) as RFC 3339
// with +08:00; none when it does not parse or leaves the supported range.
std::optional<std::string> feed_time(std::string_view stored_local);

// The answer's JSON text, or the first database error met.
Result<std::string> overview_feed(const std::string& database_path, const auth::Session& session,
                                  bool compact);

}  // namespace veko
