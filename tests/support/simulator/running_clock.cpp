/*
 * Computes each reading from the time stored at the last setting plus the time elapsed since,
 * unless an invalid reading was set, which comes back unchanged.
 */
#include "support/simulator/running_clock.h"

namespace veko::sim {

namespace chr = std::chrono;

void RunningClock::set(const ClockReading& c, Instant now) {
  auto secs = c.local_seconds();
  if (!secs) {
    stuck_ = c;
    return;
  }
  stuck_.reset();
  shown_ = chr::seconds{*secs};
  anchor_ = now;
  const ClockReading plain = ClockReading::at(*secs);
  weekday_.reset();
  weekday_shift_ = 0;
  // Saturday 2026-02-28 set with weekday 3 gives (3 - 7 + 7) % 7 = 3; after midnight, Sunday's 1
  // reads as (1 - 1 + 3) % 7 + 1 = 4.
  if (c.weekday >= 1 && c.weekday <= 7)
    weekday_shift_ = (c.weekday - plain.weekday + 7) % 7;
  else
    weekday_ = c.weekday;
}

void RunningClock::set_ahead(chr::nanoseconds ahead, Instant host, Instant now) {
  stuck_.reset();
  weekday_.reset();
  weekday_shift_ = 0;
  shown_ = host.time_since_epoch() + kLocalOffset + ahead;
  anchor_ = now;
}

ClockReading RunningClock::read(Instant now) const {
  if (stuck_) return *stuck_;
  const chr::nanoseconds t = shown_ + (now - anchor_);
  ClockReading r = ClockReading::at(chr::floor<chr::seconds>(t).count());
  if (weekday_)
    r.weekday = *weekday_;
  else
    r.weekday = static_cast<std::uint8_t>((r.weekday - 1 + weekday_shift_) % 7 + 1);
  return r;
}

}  // namespace veko::sim
