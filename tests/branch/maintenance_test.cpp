// When the maintenance loop sends the heartbeat.
#include "branch/maintenance.h"

#include <gtest/gtest.h>

namespace veko::branch {
namespace {

TEST(HeartbeatDue, IntervalFailureAndFirstPass) {
  constexpr std::uint64_t t = 1'000'000;
  struct Case {
    std::uint64_t hours, last_try;
    bool failed;
    std::uint64_t now;
    bool first, due;
  } cases[] = {
      {0, t, false, t + 21'599, false, false},
      {0, t, false, t + 21'600, false, true},
      {2, t, false, t + 7'199, false, false},
      {2, t, false, t + 7'200, false, true},
      {168, t, true, t + 899, false, false},
      {168, t, true, t + 900, false, true},
      {1, t, false, t - 5, false, false},  // a clock set back counts as no time
      {168, t, false, t + 1, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(heartbeat_due(c.hours, c.last_try, c.failed, c.now, c.first), c.due)
        << c.hours << " " << c.now - c.last_try << " " << c.failed;
}

}  // namespace
}  // namespace veko::branch
