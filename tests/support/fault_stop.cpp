/*
 * Turns an environment variable into a fault handler that kills the process.
 */
#include "support/fault_stop.h"

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "event/fault_point.h"

namespace veko::test {

namespace {
const char* stop_at = nullptr;

void kill_at(std::string_view point) {
  // SIGKILL cannot be caught, so no destructors or exit handlers run and buffered output is lost.
  if (stop_at != nullptr && point == stop_at) std::raise(SIGKILL);
}
}  // namespace

void stop_at_fault_point_from_env() {
  stop_at = std::getenv("VEKO_ROVEVA_FAULT_STOP");
  if (stop_at != nullptr) event::set_fault_handler(kill_at);
}

}  // namespace veko::test
