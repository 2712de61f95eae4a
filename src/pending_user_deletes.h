// The worker that finishes person deletions waiting for their controller clears
// (every second). It has no steps yet and returns at once.
#pragma once

#include <string>

namespace veko {

void run_pending_user_deletes(std::string database_path);

}  // namespace veko
