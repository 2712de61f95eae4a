// The worker that finishes person deletions queued by batch deletes and imports
// once they are due (every second, on its own thread; never returns).
#pragma once

#include <string>

namespace veko {

void run_pending_user_deletes(std::string database_path);

}  // namespace veko
