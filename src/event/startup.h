// The steps of the background-service launcher: the update probation wait, the
// collection hold decision, the repair of the queue records a stop left behind,
// and one pass of the two-second supervision (re-ingest of unprocessed receipts,
// one collector per controller address). `run_background_services` strings them
// together; the steps are separate so that each can be proven on its own.
// Thread-safety: each step uses only the connection it is given or opens its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "event/collector.h"

namespace veko::event {

inline constexpr int kReingestBatch = 100;

// Waits (re-reading the setting every second) while `update_probation_until`
// lies in the future.
void wait_update_probation(const std::string& database_path);

// Sets `collection_held` from the restore setting (held when it cannot be read);
// answers the connection it opened, if any.
std::optional<db::Connection> decide_collection_hold(const std::string& database_path);

// Repairs the queue records left by a stop, in one transaction. Sends nothing.
Result<void> repair_queue_records(db::Connection& conn);

// Ingests up to kReingestBatch receipts still 'received', oldest first; the first
// error is returned after all were tried.
Result<void> reingest_pending_receipts(db::Connection& conn);

using CollectorSpawner = std::function<void(std::string address)>;

// One supervision pass: re-ingest, then a collector for every active address
// that has none (`spawn` starts it; the address is already in the registry).
void supervise_once(db::WorkerConnection& slot, CollectorRegistry& registry, const CollectorSpawner& spawn);

// Starts the long-running workers in their fixed order (the pruner once per
// database); false when a thread could not be started.
bool start_workers(const std::string& database_path);

}  // namespace veko::event
