// The background-service launcher started by `serve`, and the process-wide flag
// that holds event collection after a restore until an operator confirms.
// The launcher waits out an update probation, decides the hold, repairs the queue
// records a stop left behind (sending nothing), starts the long-running workers
// and then supervises every 2 seconds: receipts left unprocessed are ingested
// again and every controller address gets exactly one collector.
// Thread-safety: collection_held() is an atomic (sequentially consistent); the
// launcher runs on its own thread and shares no connection with its workers.
#pragma once

#include <atomic>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

std::atomic<bool>& collection_held();

// Whether the setting restore_collection_hold holds collection ("1").
Result<bool> collection_hold_active(db::Connection& conn);

// The launcher thread body; never returns in normal operation.
void run_background_services(std::string database_path);

}  // namespace veko::event
