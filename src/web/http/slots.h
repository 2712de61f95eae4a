// The process-wide connection places shared by every listener (at most 64
// connections served at once) and the generation counter of the local listener.
// Thread-safety: lock-free atomics only.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace veko::web {

inline constexpr std::uint64_t kConnectionSlots = 64;

bool take_connection_slot();
void release_connection_slot();
std::uint64_t connection_slots_in_use();

// Raised by the settings route each time it opens a new local listener.
std::atomic<std::uint64_t>& listener_generation();

// Owns one taken place and gives it back exactly once.
class SlotGuard {
 public:
  SlotGuard() = default;
  static SlotGuard adopt() { return SlotGuard(true); }
  SlotGuard(SlotGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  SlotGuard& operator=(SlotGuard&&) = delete;
  ~SlotGuard() { release(); }
  // Gives the place back now; later calls and the destructor do nothing.
  void release() {
    if (std::exchange(held_, false)) release_connection_slot();
  }

 private:
  explicit SlotGuard(bool held) : held_(held) {}
  bool held_ = false;
};

}  // namespace veko::web
