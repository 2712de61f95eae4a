/*
 * Runs the collector loop in its own thread against a simulated controller and a database file,
 * and checks that an event is stored before its single removal is sent. Events go from the
 * controller's queue to event_receipts, then to roveva_events and punches; the removal is tracked
 * in queue_advances under a session in queue_sessions. A removal that cannot be proven puts the
 * device into queue_holds, where only reads are sent until the doubt is settled. The tests follow
 * progress by polling the same database through a second connection, and a recording clock
 * replaces real sleeps.
 */
#include "event/collector.h"

#include <gtest/gtest.h>

#include "event/holds.h"
#include "event/receipts.h"
#include "event_fixture.h"
#include "recording_clock.h"
#include "server/transport.h"
#include "support/ports.h"

namespace veko::event {
namespace {

using test::EventFields;
using test::removals;
using test::value_of;
using test::wait_until;

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("veko.db");
    conn_.emplace(test::open_db(path_));
    // The default test event resolves to this person, which is why the expected punch names user
    // 12.
    test::add_person(conn(), 12, "王小明", 0x0012D687);
  }
  db::Connection& conn() { return *conn_; }
  std::size_t queued(sim::ControllerSim& s) {
    std::size_t n = 0;
    s.with_state([&](sim::SimState& st) { n = st.events.size(); });
    return n;
  }
  std::string one(std::string_view sql) { return value_of<std::string>(conn(), sql); }
  std::int64_t count(std::string_view sql) { return value_of<std::int64_t>(conn(), sql); }

  // Members are destroyed in reverse order, so the connection closes before the temporary
  // directory goes, and the scoped clock ends before the clock it refers to. Keep this order.
  test::RecordingClock clock_;
  ScopedClock scoped_{clock_};
  test::TempDir dir_;
  std::string path_;
  std::optional<db::Connection> conn_;
};

TEST_F(CollectorTest, QueuedEventsBecomeReceiptsEventsAndPunchesAndLeaveOncePerEvent) {
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  // The default event has code 11. All three codes reach roveva_events, but only the 11 becomes a
  // punch; 16 and 3 do not.
  EventFields card_read, button, refused;
  button.code = 16, button.second = 10;
  refused.code = 3, refused.second = 20;
  for (const auto& e : {card_read, button, refused}) ctrl.push_event(test::sim_event(e));
  test::add_device(conn(), ctrl.address(), 1);

  test::CollectorThread collector(path_, ctrl.address());
  // Both conditions are needed. The simulator's queue is empty as soon as it handles the last
  // removal, which can be before the collector has stored that removal as confirmed.
  ASSERT_TRUE(wait_until([&] { return queued(ctrl) == 0 && count("SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'") == 3; }));
  collector.stop();

  EXPECT_EQ(removals(ctrl), 3u);
  EXPECT_EQ(one("SELECT group_concat(state,',') FROM event_receipts"), "parsed,parsed,parsed");
  EXPECT_EQ(one("SELECT group_concat(func_code,',') FROM (SELECT func_code FROM roveva_events ORDER BY id)"), "11,16,3");
  EXPECT_EQ(one("SELECT user_no||' '||date||' '||time FROM punches"), "12 2026-03-09 07:05");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_holds"), 0);
  // Each removal belonged to its own receipt, at consecutive queue positions.
  EXPECT_EQ(one("SELECT COUNT(DISTINCT receipt_id)||' '||(MAX(position)-MIN(position)) FROM queue_advances"), "3 2");
}

TEST_F(CollectorTest, HSeriesQueueIsDrainedByCountingItsOwnPositions) {
  sim::ControllerSim ctrl(sim::Series::H);
  ASSERT_TRUE(ctrl.start());
  EventFields first, second;
  second.second = 30;
  ctrl.push_event(test::sim_event(first));
  ctrl.push_event(test::sim_event(second));
  test::add_device(conn(), ctrl.address(), 1, "H");

  test::CollectorThread collector(path_, ctrl.address());
  ASSERT_TRUE(wait_until([&] { return queued(ctrl) == 0 && count("SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'") == 2; }));
  collector.stop();

  EXPECT_EQ(removals(ctrl), 2u);
  // In a new session the count starts at 0 and moves by one per removal, giving 0 and 1 for the
  // two events.
  EXPECT_EQ(one("SELECT group_concat(x,',') FROM (SELECT position AS x FROM queue_advances ORDER BY id)"), "0,1");
  EXPECT_EQ(one("SELECT substr(epoch,1,8) FROM queue_sessions"), "H-local-");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_holds"), 0);
}

TEST_F(CollectorTest, NothingIsRemovedWhileTheRowsCannotBeStored) {
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  ctrl.push_event(test::sim_event(EventFields{}));
  test::add_device(conn(), ctrl.address(), 1);
  // The trigger fails the insert into punches, so the test also shows what happens to the rows
  // written before it.
  ASSERT_TRUE(conn().exec_script("CREATE TRIGGER punches_full BEFORE INSERT ON punches "
                                 "BEGIN SELECT RAISE(ABORT,'database or disk is full'); END"));

  test::CollectorThread collector(path_, ctrl.address());
  ASSERT_TRUE(wait_until([&] {
    // Three failed saves give the collector several chances to send a wrong removal before the
    // count is checked. MAX over no rows is NULL, hence the COALESCE.
    return count("SELECT COALESCE(MAX(seen_count),0) FROM event_collection_notices WHERE kind='save_failed'") >= 3;
  }));
  EXPECT_EQ(removals(ctrl), 0u);
  // The receipt was stored on its own and survives as received, while the roveva_events row is
  // absent because it is kept only together with the punch.
  EXPECT_EQ(one("SELECT state FROM event_receipts"), "received");
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_events"), 0);

  ASSERT_TRUE(conn().exec_script("DROP TRIGGER punches_full"));
  // The event is still in the controller's queue, so the next round can finish it without help.
  // The single punch and the empty notice table show that the earlier tries left nothing behind.
  ASSERT_TRUE(wait_until([&] { return queued(ctrl) == 0; }));
  collector.stop();
  EXPECT_EQ(removals(ctrl), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM punches"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM event_collection_notices"), 0);
}

TEST_F(CollectorTest, AcknowledgedButNotRemovedBlocksTheSessionAndHoldsWithoutASecondRemoval) {
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  sim::Faults faults;
  // The simulator confirms the removal command but keeps the event, so the acknowledgement alone
  // must not count as proof.
  faults.ack_without_removal = true;
  ctrl.set_faults(faults);
  ctrl.push_event(test::sim_event(EventFields{}));
  test::add_device(conn(), ctrl.address(), 1);

  test::CollectorThread collector(path_, ctrl.address());
  // Several held rounds: the read-only probe runs every 30 s of the fake clock.
  ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM device_probe_health") == 1; }));
  // Waiting for more commands after the first probe shows that the collector still talks to the
  // held controller. The one removal counted below then means that this later traffic was reads
  // only.
  const auto probes_seen = ctrl.received_commands().size();
  ASSERT_TRUE(wait_until([&] { return ctrl.received_commands().size() > probes_seen; }));
  collector.stop();

  EXPECT_EQ(removals(ctrl), 1u);
  // send_started 1 records that the command may have reached the controller. The outcome is
  // therefore uncertain, and sending it again could remove the next event.
  EXPECT_EQ(one("SELECT state||' '||reason||' '||send_started FROM queue_advances"), "uncertain advance_not_proven 1");
  EXPECT_EQ(one("SELECT state FROM queue_sessions"), "blocked");
  EXPECT_EQ(one("SELECT reason FROM queue_holds"), "advance_not_proven");
  EXPECT_EQ(one("SELECT state FROM event_receipts"), "parsed");  // the event itself is kept
}

TEST_F(CollectorTest, MalformedEventTimeIsRejectedRemovedOnceAndPurged) {
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  EventFields bad;
  // Month 13 makes the time invalid. This event is queued first, so the valid one behind it is
  // collected only if the bad one is removed.
  bad.month = 13;
  ctrl.push_event(test::sim_event(bad));
  ctrl.push_event(test::sim_event(EventFields{}));
  test::add_device(conn(), ctrl.address(), 1);

  test::CollectorThread collector(path_, ctrl.address());
  ASSERT_TRUE(wait_until([&] { return queued(ctrl) == 0 && count("SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'") == 2; }));
  collector.stop();

  EXPECT_EQ(removals(ctrl), 2u);
  // The rejected event leaves an advance with a reason but a frame of length 0. The valid one has
  // an empty reason and keeps its 27 bytes.
  EXPECT_EQ(one("SELECT group_concat(x,',') FROM (SELECT reason||':'||length(raw_frame) AS x FROM queue_advances "
                "ORDER BY id)"),
            "discarded:event_time_invalid:0,:27");
  EXPECT_EQ(count("SELECT COUNT(*) FROM event_receipts WHERE detail='event_time_invalid'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_events"), 1);
}

// A removal whose post-flight read failed: the advance at position 0 is uncertain,
// its session blocked and the device held, as a crash-free run leaves them.
void seed_postflight_hold(db::Connection& conn, const std::string& address) {
  const std::string key = device_key(address, 1);
  // The receipt has to exist first: the advance below is inserted by a SELECT from event_receipts,
  // which would add no row, and report no error, if that table were empty.
  ASSERT_TRUE(store_receipt(conn, address, 1, test::event_frame(EventFields{})));
  // The fixed id 1 is the session_id that the advance refers to.
  ASSERT_TRUE(conn.execute("INSERT INTO queue_sessions(id,device,epoch,state) VALUES(1,?1,'E-local-1-1','blocked')", key));
  ASSERT_TRUE(conn.execute("INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame,state,"
                           "reason,send_started) SELECT 1,id,?1,'E-local-1-1',0,raw_frame,'uncertain',"
                           "'postflight_read_failed',1 FROM event_receipts",
                           key));
  ASSERT_TRUE(set_queue_hold(conn, key, "postflight_read_failed"));
}

TEST_F(CollectorTest, PostflightHoldIsClearedByAReadOnlyProofAndReplacedWhenDisproved) {
  struct Case {
    const char* name;
    bool removed;  // whether the controller did remove the event
    const char* hold;
    const char* advance;
  } cases[] = {
      {"removed", true, "", "confirmed"},
      {"not removed", false, "advance_not_proven", "uncertain"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir.file("veko.db");
    auto conn = test::open_db(path);
    sim::ControllerSim ctrl(sim::Series::E);
    ASSERT_TRUE(ctrl.start());
    if (c.removed) {
      // Equal pointers mean an empty queue, and their value 1 lies past position 0, which proves
      // that the event was removed.
      ctrl.with_state([](sim::SimState& st) { st.in_ptr = st.out_ptr = 1; });
    } else {
      // The event is still queued, so the same read disproves the removal, and the hold gets the
      // reason for a removal that did not happen.
      ctrl.push_event(test::sim_event(EventFields{}));
    }
    test::add_device(conn, ctrl.address(), 1);
    seed_postflight_hold(conn, ctrl.address());
    {
      test::CollectorThread collector(path, ctrl.address());
      ASSERT_TRUE(wait_until([&] {
        // COALESCE turns a missing hold into the empty text that the removed case waits for. The
        // seeded reason equals neither expected value, so the wait cannot end before the re-check
        // has run.
        return value_of<std::string>(conn, "SELECT COALESCE((SELECT reason FROM queue_holds),'')") == c.hold;
      })) << c.name;
    }
    EXPECT_EQ(value_of<std::string>(conn, "SELECT state FROM queue_advances WHERE id=1"), c.advance) << c.name;
    EXPECT_EQ(removals(ctrl), 0u) << c.name;  // a re-check never sends a removal
  }
}

TEST_F(CollectorTest, LockedDatabaseHoldIsClearedWhenNothingCanHaveBeenSent) {
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  ctrl.push_event(test::sim_event(EventFields{}));
  test::add_device(conn(), ctrl.address(), 1);
  const std::string key = device_key(ctrl.address(), 1);
  ASSERT_TRUE(store_receipt(conn(), ctrl.address(), 1, test::event_frame(EventFields{})));
  ASSERT_TRUE(conn().execute("INSERT INTO queue_sessions(id,device,epoch) VALUES(1,?1,'E-local-1-1')", key));
  // Unlike the seed for the postflight case, this insert does not set send_started. No command can
  // have gone out, so the advance may be given up without proof from the controller.
  ASSERT_TRUE(conn().execute("INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame) "
                             "SELECT 1,id,?1,'E-local-1-1',0,raw_frame FROM event_receipts",
                             key));
  ASSERT_TRUE(set_queue_hold(conn(), key, "database is locked"));

  test::CollectorThread collector(path_, ctrl.address());
  ASSERT_TRUE(wait_until([&] { return queued(ctrl) == 0; }));
  collector.stop();
  // The old advance is abandoned and its session closed. The event is then collected again under a
  // new session, whose advance is confirmed by the only removal sent.
  EXPECT_EQ(one("SELECT group_concat(x,',') FROM (SELECT state||':'||reason AS x FROM queue_advances ORDER BY id)"),
            "abandoned:database_lock_before_send,confirmed:");
  EXPECT_EQ(one("SELECT group_concat(x,',') FROM (SELECT state AS x FROM queue_sessions ORDER BY id)"), "closed,active");
  EXPECT_EQ(removals(ctrl), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_holds"), 0);
}

// The sleeps between rounds (the controller reads pause 80 ms between their tries).
std::vector<long long> round_sleeps(test::RecordingClock& clock) {
  // The limit of 500 ms lies between the 80 ms read pauses and the shortest round sleep expected
  // here, 1500 ms.
  std::vector<long long> out;
  for (auto ms : clock.sleeps())
    if (ms >= 500) out.push_back(ms);
  return out;
}

TEST_F(CollectorTest, RefusedConnectionBacksOffAndLogsOneOfflineRow) {
  // A closed port refuses the connection at once, so the rounds fail without waiting for a
  // timeout.
  const std::string address = "127.0.0.1:" + std::to_string(test::closed_loopback_port());
  test::add_device(conn(), address, 1);
  test::CollectorThread collector(path_, address);
  ASSERT_TRUE(wait_until([&] { return round_sleeps(clock_).size() >= 5; }));
  collector.stop();

  const auto sleeps = round_sleeps(clock_);
  // The first failed round already doubles the idle 1500 ms to 3000. Only the first five sleeps
  // are compared, because the collector may add more before it stops.
  EXPECT_EQ(std::vector<long long>(sleeps.begin(), sleeps.begin() + 5),
            (std::vector<long long>{3000, 6000, 10000, 10000, 10000}));
  // Five or more failed rounds give one row: the log records the change of state, not each
  // failure.
  EXPECT_EQ(one("SELECT group_concat(state,',') FROM device_link_log"), "offline");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_sessions"), 0);
}

TEST_F(CollectorTest, SilentControllerKeepsTheIdleIntervalBecauseItIsReachable) {
  const auto timeouts = server::link_timeouts();
  // The timeouts are shared settings, so the old ones are saved above. Short ones keep the silent
  // rounds quick, since these waits take real time.
  server::set_link_timeouts({std::chrono::milliseconds(100), std::chrono::milliseconds(100)});
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  sim::Faults faults;
  faults.silent = true;
  ctrl.set_faults(faults);
  test::add_device(conn(), ctrl.address(), 1);
  {
    test::CollectorThread collector(path_, ctrl.address());
    ASSERT_TRUE(wait_until([&] { return round_sleeps(clock_).size() >= 3; }));
  }
  // Restored only after the inner block has ended the collector, so that no round runs with mixed
  // timeouts.
  server::set_link_timeouts(timeouts);
  const auto sleeps = round_sleeps(clock_);
  // The connection is accepted and only the reply is missing. The round counts as a transport
  // error in the health row, yet the sleep stays at 1500 ms and does not double.
  EXPECT_EQ(std::vector<long long>(sleeps.begin(), sleeps.begin() + 3), (std::vector<long long>{1500, 1500, 1500}));
  EXPECT_EQ(one("SELECT state FROM event_transport_health"), "transport_error");
}

TEST_F(CollectorTest, RetiredControllerEndsItsCollectorAndFreesTheAddress) {
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  test::add_device(conn(), ctrl.address(), 1);
  auto registry = std::make_shared<CollectorRegistry>();
  registry->add(ctrl.address());
  // A plain thread is used because the collector has to end by itself here; nothing asks it to
  // stop.
  std::thread collector(collect_events, path_, ctrl.address(), registry);
  // The health row shows that a round has run, so the address is already claimed when the next
  // line checks it.
  ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM event_transport_health") == 1; }));
  EXPECT_TRUE(server::device_busy(ctrl.address()));
  ASSERT_TRUE(conn().execute("UPDATE configured_devices SET retired_at=datetime('now')"));
  // Returns only once the loop has noticed retired_at. After that, both the registry entry and the
  // claim on the address must be gone.
  collector.join();
  EXPECT_FALSE(registry->contains(ctrl.address()));
  EXPECT_FALSE(server::device_busy(ctrl.address()));
}

}  // namespace
}  // namespace veko::event
