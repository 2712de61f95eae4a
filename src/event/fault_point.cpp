#include "event/fault_point.h"

#include <csignal>
#include <cstdlib>

namespace veko::event {

void fault_point(std::string_view name) {
  static const char* const stop_at = std::getenv("VEKO_ROVEVA_FAULT_STOP");
  if (stop_at && name == stop_at) std::raise(SIGKILL);
}

}  // namespace veko::event
