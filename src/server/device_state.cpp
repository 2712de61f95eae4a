/*
 * Keeps the device-state counter and lets threads sleep until it moves. A bump raises the counter
 * and its copy under the mutex, then wakes all waiters, which compare both with the value they
 * last saw.
 */
#include "server/device_state.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "clock/clock.h"

namespace veko::server {
namespace {

std::atomic<std::uint64_t>& counter() {
  static std::atomic<std::uint64_t> c{1};
  return c;
}

struct Waiters {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t copy;  // guarded by mutex
};

Waiters& waiters() {
  static Waiters w{.mutex = {}, .changed = {}, .copy = counter().load()};
  return w;
}

// Waits are sliced so that the deadline follows the process clock (a test's fake
// clock moves it without real time passing).
constexpr std::chrono::milliseconds kSlice{200};

}  // namespace

std::uint64_t device_state_generation() { return counter().load(std::memory_order_acquire); }

void notify_devices_changed() {
  Waiters& w = waiters();
  std::lock_guard lock(w.mutex);
  // fetch_add returns the old value, so the first bump moves the counter from 1 to 2 and stores 2
  // here.
  w.copy = counter().fetch_add(1) + 1;
  w.changed.notify_all();
}

bool wait_devices_changed(std::uint64_t seen, std::chrono::milliseconds limit) {
  if (device_state_generation() != seen) return true;
  Waiters& w = waiters();
  std::unique_lock lock(w.mutex);
  const auto deadline = clock().steady_now() + limit;
  while (device_state_generation() == seen && w.copy == seen) {
    const auto now = clock().steady_now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // A limit of 450 ms is waited as 200, 200 and 50. An early or spurious wake-up only runs the
    // loop's checks again.
    w.changed.wait_for(lock, std::min(left, kSlice));
  }
  return true;
}

}  // namespace veko::server
