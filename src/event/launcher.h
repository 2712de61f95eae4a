// The background-service launcher started by `serve`, and the process-wide flag
// that holds event collection after a restore until an operator confirms.
// Thread-safety: collection_held() is an atomic; the launcher runs on its own thread.
#pragma once

#include <atomic>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

std::atomic<bool>& collection_held();

// Whether the setting restore_collection_hold holds collection ("1").
Result<bool> collection_hold_active(db::Connection& conn);

// The launcher thread body; starts nothing yet.
void run_background_services(std::string database_path);

}  // namespace veko::event
