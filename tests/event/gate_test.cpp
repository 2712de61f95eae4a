#include "event/gate.h"
#include "event/launcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/device_state.h"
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
