// The exception items of each date of a month, evaluated on worker threads:
// each worker has its own connection and evaluation context, takes the next
// date in order and keeps its items by date, so the list comes out as the
// one-thread loop gives it.
// Thread-safety: called on one thread; it starts and joins its own workers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/pool.h"
#include "db/read_snapshots.h"
#include "attendance_workbench/eval_context.h"
#include "db/sqlite.h"

namespace veko::attendance_exceptions {

// The items of one date of the month list on the caller's connection and context.
Result<std::vector<nlohmann::ordered_json>> date_exception_items(db::Connection& conn,
                                                                 attendance_workbench::EvalContext& ctx,
                                                                 NaiveDate date);

// Connections of the workers, pinned together with the caller's to one database
// state for as long as this lives.
struct PinnedWorkers {
  std::vector<db::PooledConnection> conns;
  std::optional<db::ReadSnapshots> snapshots;  // declared last: rolled back before the connections go
};

// How many workers to use for `dates` dates: at most `max_workers` and the
// machine's cores; one (no workers) when the caller's connection is inside a
// transaction or its database is not a file that takes more connections.
std::size_t month_worker_count(db::Connection& conn, std::size_t dates, std::size_t max_workers);

// `count` connections to the caller's database, pinned with `conn`.
Result<PinnedWorkers> pin_month_workers(db::Connection& conn, std::size_t count);

// The items of from..through, date after date; the first error in date order.
Result<std::vector<nlohmann::ordered_json>> month_items_on_workers(PinnedWorkers& workers, NaiveDate from,
                                                                   NaiveDate through);

}  // namespace veko::attendance_exceptions
