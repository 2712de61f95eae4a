/*
 * Runs resolve_queue_evidence against a simulated controller and a temporary database, and
 * check_queue_isolation on bare frames. The fixture puts one event both at the head of the
 * simulator's queue and in a stored rejected receipt, then sets the hold, so a test starts from a
 * state in which isolation succeeds. Tests then vary the actor, the hold or the queue head and
 * read the outcome from the tables, the simulator's log and the collected audit lines. The
 * controller has to be started first in SetUp, because its address is part of the device key used
 * by the receipt and the hold.
 */
#include "event/holds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "event/receipts.h"
#include "event_fixture.h"
#include "support/fake_clock.h"

namespace veko::event {
namespace {

using test::EventFields;
using test::value_of;

// A refused receipt of an old power-restore event from node 3, asked of node 1,
// on an E-series controller held for an unverified receipt.
class IsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctrl_.start());
    conn_.emplace(test::open_db(dir_.file("veko.db")));
    test::add_device(conn(), ctrl_.address(), 1);
    old_restore_.code = 24, old_restore_.node = 3, old_restore_.year = 20, old_restore_.user = 0;
    // The same fields feed the simulator and frame_, so the queue head matches receipt 7 until a
    // test alters one of them.
    ctrl_.push_event(test::sim_event(old_restore_));
    frame_ = test::event_frame(old_restore_);
    ASSERT_TRUE(conn().execute("INSERT INTO event_receipts(id,source_device,requested_node,raw_frame,parser_version,"
                               "state,detail) VALUES(7,?1,1,?2,1,'rejected','source_mismatch')",
                               key(), db::Blob{frame_}));
    ASSERT_TRUE(set_queue_hold(conn(), key(), "receipt_not_verified"));
    // Both accounts are enabled, so the viewer is refused for its role and not for being disabled.
    ASSERT_TRUE(conn().exec_script("INSERT INTO auth_accounts(id,username,password_hash,role,enabled) VALUES"
                                   "(1,'admin','x','admin',1),(2,'viewer','x','viewer',1)"));
  }
  db::Connection& conn() { return *conn_; }
  std::string key() { return device_key(ctrl_.address(), 1); }
  // Collects each entry as "actor action target outcome" in audit_ and reports success. The lambda
  // captures this, so it must not outlive the fixture.
  AuditWriter audit() {
    return [this](db::Connection&, std::int64_t actor, std::string_view action, std::string_view target,
                  std::string_view outcome) -> Result<void> {
      audit_.push_back(fmt::format("{} {} {} {}", actor, action, target, outcome));
      return {};
    };
  }

  test::FakeClock clock_;  // 2027-01-01: the event of 2020 is more than 1825 days old
  ScopedClock scoped_{clock_};
  sim::ControllerSim ctrl_{sim::Series::E};
  test::TempDir dir_;
  // Declared after dir_, so the connection is destroyed before the directory that holds its file.
  std::optional<db::Connection> conn_;
  EventFields old_restore_;
  protocol::Bytes frame_;
  std::vector<std::string> audit_;
};

TEST_F(IsolationTest, AdministratorRemovesTheEventUnderProofAndTheHoldStays) {
  auto r = resolve_queue_evidence(conn(), 7, 1, audit());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::removals(ctrl_), 1u);
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM event_receipts"), 0);
  // The advance record outlives the purged receipt, but its frame is emptied.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT state||' '||length(raw_frame) FROM queue_advances"), "confirmed 0");
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT reason FROM queue_holds"), "receipt_not_verified");
  EXPECT_EQ(audit_, (std::vector<std::string>{"1 event_receipt_isolate_approve 7 approved",
                                              "1 event_receipt_isolate_result 7 confirmed_and_purged"}));
}

TEST_F(IsolationTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::int64_t actor;
    const char* hold;
    const char* message;
  } cases[] = {
      {"viewer", 2, "receipt_not_verified", "admin_required_for_event_isolation"},
      {"unknown account", 99, "receipt_not_verified", "admin_required_for_event_isolation"},
      {"other hold", 1, "advance_not_proven", "設備目前不是因未核對事件而暫停"},
  };
  // The hold is set anew and the log cleared for each case, so the checks below see the effect of
  // this call alone.
  for (const auto& c : cases) {
    ASSERT_TRUE(set_queue_hold(conn(), key(), c.hold));
    ctrl_.clear_log();
    auto r = resolve_queue_evidence(conn(), 7, c.actor, audit());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(value_of<std::string>(conn(), "SELECT reason FROM queue_holds"), c.hold) << c.name;
    EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM queue_sessions"), 0) << c.name;
    // No session row and no traffic: the refusal comes before the controller is contacted.
    EXPECT_TRUE(ctrl_.received().empty()) << c.name;
  }
  EXPECT_TRUE(audit_.empty());
}

TEST_F(IsolationTest, AHeadThatIsNoLongerTheReceiptRemovesNothing) {
  // One flipped bit in the simulator's oldest event is enough to differ from the stored frame,
  // which stays as it was.
  ctrl_.with_state([](sim::SimState& s) { s.events.front().data[1] ^= 1; });
  auto r = resolve_queue_evidence(conn(), 7, 1, audit());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "卡機最舊事件已變更；維持暫停，沒有移除任何事件");
  EXPECT_EQ(test::removals(ctrl_), 0u);
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT reason FROM queue_holds"), "receipt_not_verified");
}

TEST(QueueIsolationCheck, OnlyOldPowerRestoreEventsOfAnotherNode) {
  test::FakeClock clock;
  ScopedClock scoped(clock);
  EventFields ok;
  ok.code = 24, ok.node = 3, ok.year = 20;
  EventFields same_node = ok, card_read = ok, recent = ok, bad_date = ok;
  same_node.node = 1;
  card_read.code = 11;
  // With the default date of 9 March, year 26 is 298 days before the fake clock's 2027-01-01 and
  // year 20 is 2489 days before it, either side of the 1825-day limit.
  recent.year = 26;
  bad_date.month = 13;
  auto broken = test::event_frame(ok);
  broken.back() ^= 1;
  struct Case {
    const char* name;
    protocol::Bytes frame;
    const char* error;  // empty: accepted
  } cases[] = {
      {"old restore", test::event_frame(ok), ""},
      {"checksum", broken, "receipt_checksum"},
      {"no record", protocol::build_frame(0, 24, protocol::Bytes(20, 0)), "receipt_payload"},
      {"same node", test::event_frame(same_node), "isolation_requires_old_power_restore_source_mismatch"},
      {"card read", test::event_frame(card_read), "isolation_requires_old_power_restore_source_mismatch"},
      {"invalid date", test::event_frame(bad_date), "event_time_invalid"},
      {"recent", test::event_frame(recent), "isolation_event_not_old"},
  };
  for (const auto& c : cases) {
    auto r = check_queue_isolation(c.frame, 1);
    // Success is mapped to an empty string, so one comparison serves accepted and refused frames.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace veko::event
