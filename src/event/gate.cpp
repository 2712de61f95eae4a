#include "event/gate.h"

#include <mutex>

#include "event/launcher.h"

namespace veko::event {
namespace {

struct Gate {
  std::shared_mutex mutex;
  bool paused = false;  // guarded by mutex
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

std::optional<GateGuard> enter_collection_gate() {
  std::shared_lock lock(gate().mutex);
  if (gate().paused || collection_held().load()) return std::nullopt;
  return GateGuard(std::move(lock));
}

bool gate_open_under_guard() { return !gate().paused && !collection_held().load(); }

void set_collection_paused(bool paused) {
  std::unique_lock lock(gate().mutex);
  gate().paused = paused;
}

}  // namespace veko::event
