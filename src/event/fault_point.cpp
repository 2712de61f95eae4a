/*
 * Holds one process-wide handler pointer, which a fault point calls when it is set.
 */
#include "event/fault_point.h"

#include <atomic>

namespace veko::event {

namespace {
std::atomic<FaultHandler> handler{nullptr};
}  // namespace

void set_fault_handler(FaultHandler h) { handler.store(h); }

void fault_point(std::string_view name) {
  // A single load keeps the null test and the call on the same pointer.
  if (FaultHandler h = handler.load()) h(name);
}

}  // namespace veko::event
