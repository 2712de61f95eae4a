// A clock that tests set by hand. sleep_for() advances it at once, so loops that
// wait run through their waits without real time passing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "clock/clock.h"

namespace veko::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_ms = 1798761600000 /* 2027-01-01T00:00:00Z */)
      : unix_ms_(unix_ms) {}

  std::int64_t now_unix_ms() const override { return unix_ms_.load(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
  }
  void sleep_for(std::chrono::milliseconds d) override { advance(d); }
  // No notification ever arrives in time: the whole wait passes at once.
  void wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds d) override {
    advance(d);
  }

  void advance(std::chrono::milliseconds d) {
    unix_ms_ += d.count();
    steady_ms_ += d.count();
  }
  void set_unix_ms(std::int64_t ms) { unix_ms_ = ms; }

 private:
  std::atomic<std::int64_t> unix_ms_;
  std::atomic<std::int64_t> steady_ms_{1'000'000};
};

}  // namespace veko::test
