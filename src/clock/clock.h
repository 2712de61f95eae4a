// The one source of "now" for the whole process, and the one way to wait.
// Production code asks clock(); tests install a FakeClock (tests/support) with
// ScopedClock so that time-driven logic runs without real sleeping.
// Thread-safe: clock() may be called from any thread; installing a clock is a
// test-only operation done while no worker runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace veko {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time as Unix milliseconds (UTC).
  virtual std::int64_t now_unix_ms() const = 0;
  // Monotonic time for intervals, throttles and timeouts.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
  // Waits on `cv` (with `lock` held) until notified or `d` has passed; spurious
  // wake-ups are the caller's to handle, as with the standard wait.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds d) {
    cv.wait_for(lock, d);
  }

  std::int64_t now_unix_seconds() const { return now_unix_ms() / 1000; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::milliseconds d) override;
};

Clock& clock();

// Installs `c` as the process clock for the lifetime of the guard.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace veko
