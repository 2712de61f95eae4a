/*
 * Keeps one atomic pointer to the clock in force, at first the system clock; clock() follows it on
 * each call, and a ScopedClock swaps it and later puts back the clock it replaced.
 */
#include "clock/clock.h"

#include <atomic>
#include <thread>

namespace veko {
namespace {
SystemClock system_clock_instance;
std::atomic<Clock*> current_clock{&system_clock_instance};
}  // namespace

std::int64_t SystemClock::now_unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Clock& clock() { return *current_clock.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(Clock& c)
    : previous_(current_clock.exchange(&c, std::memory_order_acq_rel)) {}

// Nested guards must end in reverse order, or a replaced clock comes back.
ScopedClock::~ScopedClock() { current_clock.store(previous_, std::memory_order_release); }

}  // namespace veko
