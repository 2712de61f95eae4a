// A fake process clock that also records every sleep asked of it, so a test can
// read a loop's pacing without real time passing.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "clock/clock.h"

namespace veko::test {

class RecordingClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override { return unix_ms_.load(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
  }
  void sleep_for(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d.count());
    }
    unix_ms_ += d.count();
    steady_ms_ += d.count();
  }
  std::vector<long long> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::int64_t> unix_ms_{1798761600000};  // 2027-01-01T00:00:00Z
  std::atomic<std::int64_t> steady_ms_{1'000'000};
  std::mutex mutex_;
  std::vector<long long> sleeps_;
};

}  // namespace veko::test
