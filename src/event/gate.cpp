#include "event/gate.h"

#include <condition_variable>
#include <mutex>

#include "event/launcher.h"

namespace veko::event {
namespace {

// A shared/exclusive gate that lets no new station step in while a pause waits:
// the platform's reader-writer lock prefers readers, so overlapping station steps
// of several collectors could keep a restore waiting forever.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t holders = 0;  // station steps and isolation actions inside; guarded by mutex
  std::size_t pausers = 0;  // set_collection_paused calls waiting for them; guarded by mutex
  bool paused = false;      // guarded by mutex
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

GateGuard::GateGuard(GateGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}

GateGuard& GateGuard::operator=(GateGuard&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

GateGuard::~GateGuard() { release(); }

void GateGuard::release() {
  if (!std::exchange(held_, false)) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.holders == 0) g.changed.notify_all();
}

std::optional<GateGuard> enter_collection_gate() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  g.changed.wait(lock, [&] { return g.pausers == 0; });
  if (g.paused || collection_held().load()) return std::nullopt;
  ++g.holders;
  return GateGuard();
}

bool gate_open_under_guard() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return !g.paused && !collection_held().load();
}

void set_collection_paused(bool paused) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  ++g.pausers;
  g.changed.wait(lock, [&] { return g.holders == 0; });
  g.paused = paused;
  --g.pausers;
  g.changed.notify_all();
}

}  // namespace veko::event
