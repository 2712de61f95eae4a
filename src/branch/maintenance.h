// The 60-second maintenance loop (member expiry, cloud sync and heartbeat, cloud
// backup upload, notifications). It has no steps yet and returns at once.
#pragma once

#include <string>

namespace veko::branch {

void run_maintenance_loop(std::string database_path);

}  // namespace veko::branch
