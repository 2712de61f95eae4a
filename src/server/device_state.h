// The process-wide device-state generation: raised whenever controllers or rooms
// change, so that long-polling readers of the rooms screen wake up; and the
// devices overview those readers are answered with.
// Thread-safety: the counter is atomic; waiters sleep on one condition variable.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::server {

std::uint64_t device_state_generation();
void notify_devices_changed();
// True at once when the counter differs from `generation`, else waits up to 20 s
// for a change (false when none came).
bool wait_devices_changed(std::uint64_t generation);

// The devices overview JSON object. Until controller status exists it holds only
// the stored rooms layout.
Result<std::string> devices_overview(db::Connection& conn);

}  // namespace veko::server
