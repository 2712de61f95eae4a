// What the administrator sees of event collection: the ingestion report (newest
// receipt per controller, counts, warnings, link health, queue holds), the old
// stray power-restore events that may be isolated, and the per-controller link
// monitor with poll statistics. Read-only; the overview feed shows the first and
// the last as well.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

// {"ok":true,"mode":"continuous","pending",..,"queue_model":{..}}
Result<std::string> ingestion_status(db::Connection& conn);

// {"ok":true,"receipts":[..]}: refused receipts of held controllers that pass
// check_queue_isolation, in receipt order.
Result<std::string> isolation_candidates_json(db::Connection& conn);

// {"ok":true,"monitor_at":..,"devices":[..]} with poll statistics of the last
// `hours` hours; retired controllers included.
Result<std::string> transport_monitor_json(db::Connection& conn, std::int64_t hours);

}  // namespace veko::event
