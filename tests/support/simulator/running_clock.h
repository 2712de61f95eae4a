// A controller's clock: it keeps whole seconds of local time (UTC+8) and runs on the
// real time of the test process from the moment it was set, so a reading taken while
// the host's own time has a fraction of a second still shows the whole second the
// controller has reached. A reading that is no valid date-time stays as it was set,
// as a controller with a broken clock does. Not thread-safe: the simulator guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/simulator/records.h"

namespace veko::sim {

class RunningClock {
 public:
  using Instant = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kLocalOffset{8 * 3600};

  // Shows `c` at `now`, at the start of that second, and runs on from there.
  void set(const ClockReading& c, Instant now);
  // Shows what a clock `ahead` of the host's local time would show if the host stood at
  // `host` when the real time is `now`: the fraction of a second is kept as the phase.
  void set_ahead(std::chrono::nanoseconds ahead, Instant host, Instant now);
  ClockReading read(Instant now) const;

 private:
  std::optional<ClockReading> stuck_;
  std::chrono::nanoseconds shown_{};  // local time shown at `anchor_`, since 1970-01-01
  Instant anchor_{};
  int weekday_shift_ = 0;                 // a weekday set apart from the date's own
  std::optional<std::uint8_t> weekday_;  // a weekday byte outside 1..7, kept as it is
};

}  // namespace veko::sim
