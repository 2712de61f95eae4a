// The row identities of one page of the dates-only access log, in row-number
// order (recorded time, controller events before door commands, id). Each table
// is read in that order from its own index and the two are merged here, so a
// page costs a walk to its position instead of sorting the whole date range; a
// page past the middle is walked from the other end when the total is known.
// Thread-safety: a connection belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

struct LogDates {
  std::string from, to;  // trimmed; empty = open
};

struct LogRowRef {
  bool command = false;  // a door_commands row, else a roveva_events row
  std::int64_t id = 0;
};

struct LogWalk {
  bool events = true, commands = true;
  bool descending = false;
  std::int64_t limit = 0, offset = 0;
  // The number of rows in the range when known; lets a late page walk backwards.
  std::optional<std::int64_t> total;
};

// " WHERE " and the conditions joined by AND, or empty for none.
std::string sql_where(const std::vector<std::string>& parts);

// Rows of both tables within the dates, without sorting.
Result<std::int64_t> count_log_range(db::Connection& conn, const LogDates& d, bool events,
                                     bool commands);

Result<std::vector<LogRowRef>> walk_log_page(db::Connection& conn, const LogDates& d,
                                             const LogWalk& w);

}  // namespace veko::event
