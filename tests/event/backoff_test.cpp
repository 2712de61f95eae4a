/*
 * Pins the retry arithmetic with tables: which error texts count as a silent link, how long a
 * round sleeps after a failure streak, and how the streak moves on.
 */
#include "event/backoff.h"

#include <gtest/gtest.h>

namespace veko::event {
namespace {

using std::chrono::milliseconds;

TEST(TransportFailure, OnlyTheLinkMarkersMeanSilence) {
  struct Case {
    const char* text;
    bool transport;
  } cases[] = {
      {"Connection refused (os error 111)", true},
      {"讀取逾時：timed out", true},
      {"控制器回應不完整（4 bytes）", true},
      {"無法解析位址：ctrl.local:4001", true},
      {"queue_moved_during_observe", false},
      {"queue_status_unrecognized", false},
      {"database is locked", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transport_failure(c.text), c.transport) << c.text;
}

TEST(RoundSleep, SilentRoundsBackOffToTenSeconds) {
  const milliseconds idle{1500};
  struct Case {
    std::uint32_t streak;
    // From 1500 ms the sleep doubles per failure: 3000, 6000, then 12000 is cut to 10000. The
    // largest streak must land there too, so the growth may not overflow.
    long long ms;
  } cases[] = {{0, 1500}, {1, 3000}, {2, 6000}, {3, 10000}, {6, 10000}, {7, 10000}, {4294967295u, 10000}};
  for (const auto& c : cases) EXPECT_EQ(round_sleep(c.streak, idle).count(), c.ms) << c.streak;
  EXPECT_EQ(round_sleep(0, milliseconds(500)).count(), 500);
}

TEST(FailureStreak, ResetsOnAnswerAndSaturates) {
  EXPECT_EQ(next_failure_streak(5, true), 0u);
  EXPECT_EQ(next_failure_streak(0, false), 1u);
  // Adding one here would wrap to 0, which reads as an answered round.
  EXPECT_EQ(next_failure_streak(4294967295u, false), 4294967295u);
}

}  // namespace
}  // namespace veko::event
