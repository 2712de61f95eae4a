// A collector killed with SIGKILL at each state of a queue advance, then a
// restart: no event is lost and none is removed twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "event/collector.h"
#include "event/startup.h"
#include "event_fixture.h"
#include "support/fake_clock.h"
#include "support/process.h"

namespace veko::event {
namespace {

using test::EventFields;
using test::removals;
using test::value_of;
using test::wait_until;

// Runs in the child process only: collects until the fault point kills it.
TEST(CollectorChild, RunUntilKilled) {
  const char* db = std::getenv("VEKO_EVENT_CHILD_DB");
  const char* address = std::getenv("VEKO_EVENT_CHILD_ADDRESS");
  if (!db || !address) GTEST_SKIP() << "child process of the crash tests only";
  // A safety net should the fault point never be reached.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  }).detach();
  auto registry = std::make_shared<CollectorRegistry>();
  registry->add(address);
  collect_events(db, address, registry);
}

test::ProcessResult run_child(const std::string& db, const std::string& address, const std::string& point) {
  ::setenv("VEKO_EVENT_CHILD_DB", db.c_str(), 1);
  ::setenv("VEKO_EVENT_CHILD_ADDRESS", address.c_str(), 1);
  ::setenv("VEKO_ROVEVA_FAULT_STOP", point.c_str(), 1);
  auto r = test::run_process({"/proc/self/exe", "--gtest_filter=CollectorChild.RunUntilKilled"});
  ::unsetenv("VEKO_EVENT_CHILD_DB");
  ::unsetenv("VEKO_EVENT_CHILD_ADDRESS");
  ::unsetenv("VEKO_ROVEVA_FAULT_STOP");
  return r;
}

TEST(CollectorCrash, KillAtEachAdvanceStateLosesNothingAndRemovesNothingTwice) {
  test::FakeClock clock;  // the restarted collector's idle waits
  ScopedClock scoped(clock);
  struct Case {
    const char* point;
    std::size_t removals_before_restart;
    const char* state_after_kill;
  } cases[] = {
      {"advance_prepared", 0, "prepared"},
      {"advance_sent", 1, "inflight"},
      {"advance_acknowledged", 1, "acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    test::TempDir dir;
    const std::string path = dir.file("veko.db");
    sim::ControllerSim ctrl(sim::Series::E);
    ASSERT_TRUE(ctrl.start());
    EventFields a, b, d;
    b.second = 10, d.second = 20;
    for (const auto& e : {a, b, d}) ctrl.push_event(test::sim_event(e));
    auto conn = test::open_db(path);
    test::add_person(conn, 12, "王小明", 0x0012D687);
    test::add_device(conn, ctrl.address(), 1);

    const auto child = run_child(path, ctrl.address(), c.point);
    ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
    EXPECT_EQ(removals(ctrl), c.removals_before_restart);
    EXPECT_EQ(value_of<std::string>(conn, "SELECT state FROM queue_advances"), c.state_after_kill);

    // Restart: the repairs send nothing; the collector then finishes the queue.
    const auto before_repair = ctrl.received().size();
    ASSERT_TRUE(repair_queue_records(conn));
    EXPECT_EQ(ctrl.received().size(), before_repair);
    {
      test::CollectorThread collector(path, ctrl.address());
      ASSERT_TRUE(wait_until([&] {
        return value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'") == 3;
      }));
    }
    EXPECT_EQ(removals(ctrl), 3u);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM roveva_events"), 3);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM event_receipts WHERE state='parsed'"), 3);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM punches"), 1);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM queue_holds"), 0);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM queue_advances WHERE state NOT IN ('confirmed','abandoned')"), 0);
  }
}

}  // namespace
}  // namespace veko::event
