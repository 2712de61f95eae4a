/*
 * Counts wake-ups and parks the waiter on a condition variable until the count moves past the one
 * it last saw.
 */
#include "event/apply_signal.h"

#include <condition_variable>
#include <mutex>

namespace veko::event {
namespace {

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t generation = 0;
};

Signal& signal() {
  static Signal s;
  return s;
}

}  // namespace

void wake_apply_dispatcher() {
  Signal& s = signal();
  {
    std::lock_guard lock(s.mu);
    ++s.generation;
  }
  s.cv.notify_all();
}

std::uint64_t apply_wake_generation() {
  Signal& s = signal();
  std::lock_guard lock(s.mu);
  return s.generation;
}

std::uint64_t wait_apply_wake(std::uint64_t seen, std::chrono::milliseconds timeout) {
  Signal& s = signal();
  std::unique_lock lock(s.mu);
  // The predicate is tested before sleeping and after each wake, so a bump made since seen returns
  // at once and a spurious wake sleeps on.
  s.cv.wait_for(lock, timeout, [&] { return s.generation != seen; });
  return s.generation;
}

}  // namespace veko::event
