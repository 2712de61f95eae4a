// The collectors' idle poll intervals (settings shown on the devices pages).
// Thread-safe as far as the caller's connection is.
#pragma once

#include <chrono>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

// `event_idle_poll_ms` when it is a whole number from 500 to 30000, else 1500.
Result<std::chrono::milliseconds> read_event_idle_poll_ms(db::Connection& conn);
// `branch_event_idle_poll_ms` likewise, else 3000.
Result<std::chrono::milliseconds> read_branch_event_idle_poll_ms(db::Connection& conn);

}  // namespace veko::event
