// The update checker that runs every 60 s when the process is the system service.
// It has no steps yet and returns at once.
#pragma once

#include <string>

namespace veko {

void update_check_loop(std::string database_path);

}  // namespace veko
