/*
 * Hands out one process-wide slot; testing and setting the flag under one lock keeps two callers
 * from both taking it.
 */
#include "backup_restore/maintenance.h"

#include <mutex>

namespace veko::backup_restore {
namespace {

std::mutex slot_mutex;
bool slot_taken = false;  // guarded by slot_mutex

}  // namespace

bool try_begin_maintenance() {
  std::lock_guard lock(slot_mutex);
  if (slot_taken) return false;
  slot_taken = true;
  return true;
}

// Clears the flag without asking who took it, so call it only after a successful
// try_begin_maintenance.
void end_maintenance() {
  std::lock_guard lock(slot_mutex);
  slot_taken = false;
}

}  // namespace veko::backup_restore
