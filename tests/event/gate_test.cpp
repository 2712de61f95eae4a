#include "event/gate.h"
#include "event/launcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/device_state.h"
#include "event_fixture.h"
#include "support/fake_clock.h"

namespace veko::event {
namespace {

TEST(CollectionGate, RefusesWhileHeldOrPaused) {
  ASSERT_TRUE(enter_collection_gate().has_value());
  collection_held().store(true);
  EXPECT_FALSE(enter_collection_gate().has_value());
  collection_held().store(false);
  set_collection_paused(true);
  EXPECT_FALSE(enter_collection_gate().has_value());
  set_collection_paused(false);
  EXPECT_TRUE(enter_collection_gate().has_value());
}

TEST(CollectionGate, PausingWaitsForTheStationStepInProgress) {
  auto guard = enter_collection_gate();
  ASSERT_TRUE(guard);
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    set_collection_paused(true);
    paused = true;
  });
  // The holder re-checks under its own guard; the writer cannot pass it meanwhile.
  EXPECT_TRUE(gate_open_under_guard());
  EXPECT_FALSE(paused.load());
  guard.reset();
  pauser.join();
  EXPECT_TRUE(paused.load());
  EXPECT_FALSE(enter_collection_gate().has_value());
  set_collection_paused(false);
}

// Regression: new station steps were let in while a pause waited, so two
// collectors whose steps overlapped kept a restore waiting forever.
TEST(CollectionGate, OverlappingStationStepsDoNotStarveAPause) {
  std::atomic<long> entries{0};
  std::atomic<bool> stop{false};
  // Each "collector" keeps its step open until the other has entered (or a while
  // has passed, as a real step ends), so the gate is never free between them.
  auto collector = [&] {
    for (;;) {
      auto guard = enter_collection_gate();
      if (!guard || stop) return;
      const long mine = ++entries;
      for (int spins = 0; entries == mine && !stop && spins < 200000; ++spins) std::this_thread::yield();
    }
  };
  std::thread a(collector), b(collector);
  ASSERT_TRUE(test::wait_until([&] { return entries > 10; }, std::chrono::seconds(20)));
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    set_collection_paused(true);
    paused = true;
  });
  const bool got_in = test::wait_until([&] { return paused.load(); }, std::chrono::seconds(20));
  stop = true;
  a.join();
  b.join();
  pauser.join();
  set_collection_paused(false);
  EXPECT_TRUE(got_in);
}

TEST(DevicesGeneration, WaitReturnsAtOnceOnAChangeAndFalseAfterTheLimit) {
  test::FakeClock fake;
  ScopedClock scoped(fake);
  const auto seen = server::device_state_generation();
  EXPECT_TRUE(server::wait_devices_changed(seen - 1));

  std::atomic<bool> result{true};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = server::wait_devices_changed(seen);
    done = true;
  });
  // The waiter's deadline follows the fake clock; move it until the waiter gives up.
  while (!done) {
    fake.advance(std::chrono::seconds(1));
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_FALSE(result.load());

  std::thread woken([&] { result = server::wait_devices_changed(seen, std::chrono::hours(1)); });
  server::notify_devices_changed();
  woken.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(server::device_state_generation(), seen + 1);
}

}  // namespace
}  // namespace veko::event
