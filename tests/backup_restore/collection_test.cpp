// A restore with a collector running against the controller simulator: from the
// pause to the operator's confirmation no event is removed from the controller's
// queue; after the confirmation the events queued meanwhile follow.
#include <gtest/gtest.h>

#include "backup/restore_point.h"
#include "backup_restore/restore.h"
#include "event/event_fixture.h"
#include "event/launcher.h"
#include "event/recording_clock.h"

namespace veko::backup_restore {
namespace {

using test::EventFields;

std::size_t queued(sim::ControllerSim& s) {
  std::size_t n = 0;
  s.with_state([&](sim::SimState& st) { n = st.events.size(); });
  return n;
}

TEST(RestoreWithCollector, NoRemovalFromPauseToConfirmationThenQueuedEventsFollow) {
  event::collection_held().store(false);
  test::RecordingClock clock;
  ScopedClock scoped(clock);
  test::TempDir dir;
  const std::string path = dir.file("veko.db");
  auto conn = test::open_db(path);
  test::add_person(conn, 12, "王小明", 0x0012D687);
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  test::add_device(conn, ctrl.address(), 1);
  auto point = backup::create_restore_point(conn, "點一", "restore_guard");
  ASSERT_TRUE(point) << point.error().message;

  test::CollectorThread collector(path, ctrl.address());
  ctrl.push_event(test::sim_event(EventFields{}));
  // The removal settled, or the restore refuses (as it should) with one in flight.
  ASSERT_TRUE(test::wait_until([&] {
    return queued(ctrl) == 0 &&
           test::value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'") == 1;
  }));

  auto restored = restore_from_point(conn, *point, 1);
  ASSERT_TRUE(restored) << restored.error().message;
  const std::size_t removed = test::removals(ctrl);
  EventFields later;
  later.second = 30;
  ctrl.push_event(test::sim_event(later));
  later.second = 40;
  ctrl.push_event(test::sim_event(later));
  // Every round the collector skips sleeps once on the clock: twenty rounds held.
  const std::size_t slept = clock.sleeps().size();
  ASSERT_TRUE(test::wait_until([&] { return clock.sleeps().size() > slept + 20; }));
  EXPECT_EQ(test::removals(ctrl), removed);
  EXPECT_EQ(queued(ctrl), 2u);

  ASSERT_TRUE(confirm_restored_collection(conn, 1));
  ASSERT_TRUE(test::wait_until([&] { return queued(ctrl) == 0; }));
  EXPECT_EQ(test::removals(ctrl), removed + 2);
  collector.stop();
  EXPECT_EQ(test::value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM roveva_events WHERE event_time LIKE '%:30' OR "
                                               "event_time LIKE '%:40'"),
            2);
}

}  // namespace
}  // namespace veko::backup_restore
