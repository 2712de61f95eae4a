/*
 * Checks the startup steps against a temporary database: the wait after an update, the collection
 * hold, the repair of queue records, the parsing of stored receipts and the start of collectors. A
 * test writes rows through its own connection, runs a step on the path or the connection, and
 * reads back the rows, the recorded sleeps, the hold flag or the spawned addresses. Several steps
 * are run more than once, because a repeat must continue the work or leave it unchanged.
 */
#include "event/startup.h"

#include <gtest/gtest.h>

#include "event/launcher.h"
#include "event_fixture.h"
#include "recording_clock.h"

namespace veko::event {
namespace {

using test::value_of;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("veko.db");
    conn_.emplace(test::open_db(path_));
  }
  db::Connection& conn() { return *conn_; }
  void exec(std::string_view sql) {
    auto r = conn().execute(sql);
    // A failed assertion returns only from exec, so the calling test records the failure and goes
    // on.
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  // The order matters, since members are destroyed from last to first: the connection goes before
  // its folder, and scoped_ goes before the clock it refers to.
  test::RecordingClock clock_;
  ScopedClock scoped_{clock_};
  test::TempDir dir_;
  std::string path_;
  std::optional<db::Connection> conn_;
};

TEST_F(StartupTest, ProbationWaitsOnlyForAValidFutureEnd) {
  const std::int64_t now = clock_.now_unix_seconds();
  // An end ten seconds ahead expects ten recorded sleeps, so the wait is made in steps and not as
  // one long sleep. An end equal to the base time expects none.
  struct Case {
    std::optional<std::string> value;
    std::size_t sleeps;
  } cases[] = {{std::to_string(now + 10), 10}, {"abc", 0}, {"-5", 0}, {std::to_string(now), 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    exec("DELETE FROM app_settings WHERE key='update_probation_until'");
    if (c.value) {
      ASSERT_TRUE(conn().execute("INSERT INTO app_settings(key,value) VALUES('update_probation_until',?1)", *c.value));
    }
    // The recorded sleeps pile up across the cases, so only the growth during this call is
    // compared.
    const auto before = clock_.sleeps().size();
    wait_update_probation(path_);
    EXPECT_EQ(clock_.sleeps().size() - before, c.sleeps) << c.value.value_or("(none)");
  }
}

TEST_F(StartupTest, CollectionHoldFollowsTheRestoreSettingAndHoldsWhenUnsure) {
  exec("INSERT INTO app_settings(key,value) VALUES('restore_collection_hold','1')");
  EXPECT_TRUE(decide_collection_hold(path_).has_value());
  EXPECT_TRUE(collection_held().load());
  exec("DELETE FROM app_settings WHERE key='restore_collection_hold'");
  decide_collection_hold(path_);
  EXPECT_FALSE(collection_held().load());
  // The failed read returns no value and still raises the flag, which was false just before:
  // unknown counts as held.
  EXPECT_FALSE(decide_collection_hold(dir_.path().string()).has_value());  // a folder is no database
  EXPECT_TRUE(collection_held().load());
  // The flag is reached through a free function and outlives the fixture, so a value left true
  // would carry over to later tests in the same process.
  collection_held().store(false);
}

TEST_F(StartupTest, RepairsGiveUpUnsentRemovalsAndPurgeProvenRefusals) {
  exec("INSERT INTO queue_sessions(id,device,epoch) VALUES(1,'a@1','E-1'),(2,'b@1','E-2'),(3,'c@1','E-3')");
  exec("INSERT INTO event_receipts(id,source_device,requested_node,raw_frame,parser_version,state,detail) VALUES"
       "(1,'a@1',1,x'01',1,'parsed',''),(2,'b@1',1,x'02',1,'parsed',''),"
       "(3,'c@1',1,x'03',1,'rejected','event_time_invalid'),(4,'c@1',1,x'04',1,'non_event','not_event'),"
       "(5,'b@1',1,x'05',1,'non_event','not_event')");
  // Session 1 has an advance that was prepared but never started, session 2 has one in flight
  // beside a confirmed one, and session 3 has only a confirmed one. Receipt 4 has no advance at
  // all.
  exec("INSERT INTO queue_advances(id,session_id,receipt_id,device,epoch,position,raw_frame,state,send_started) VALUES"
       "(1,1,1,'a@1','E-1',7,x'01','prepared',0),(2,2,2,'b@1','E-2',3,x'02','inflight',1),"
       "(3,3,3,'c@1','E-3',9,x'03','confirmed',1),(4,2,5,'b@1','E-2',2,x'05','confirmed',1)");
  ASSERT_TRUE(repair_queue_records(conn()));

  // Only the advance that was never sent is abandoned, and it keeps its one-byte frame. Advances 3
  // and 4 stay confirmed, but their frames are emptied to length 0, in step with the purge of
  // receipts 3 and 5 they point to.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT group_concat(x,',') FROM (SELECT id||':'||state||':'||reason||':'||"
                                          "length(raw_frame) AS x FROM queue_advances ORDER BY id)"),
            "1:abandoned:restart_before_send:1,2:inflight::1,3:confirmed::0,4:confirmed::0");
  // The inflight advance keeps its session active; the others are closed.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT group_concat(x,',') FROM (SELECT id||':'||state AS x FROM "
                                          "queue_sessions ORDER BY id)"),
            "1:closed,2:active,3:closed");
  // Refusals whose removal is confirmed, and non-events never removed, are purged.
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT group_concat(x,',') FROM (SELECT id AS x FROM event_receipts ORDER BY id)"),
            "1,2");
  // A second repair must change neither state nor reason, so running it again over repaired rows
  // is harmless to them.
  const auto snapshot = value_of<std::string>(conn(), "SELECT group_concat(state||reason,',') FROM queue_advances");
  ASSERT_TRUE(repair_queue_records(conn()));
  EXPECT_EQ(value_of<std::string>(conn(), "SELECT group_concat(state||reason,',') FROM queue_advances"), snapshot);
}

TEST_F(StartupTest, ReingestTakesAHundredOldestReceiptsPerPass) {
  for (int i = 1; i <= 250; ++i) {
    test::EventFields f;
    f.code = 16;
    // Hour and minute make the 250 frames differ from one another: i = 60 gives 01:00 and i = 250
    // gives 04:10.
    f.minute = static_cast<std::uint8_t>(i % 60);
    f.hour = static_cast<std::uint8_t>(i / 60);
    ASSERT_TRUE(conn().execute("INSERT INTO event_receipts(source_device,requested_node,raw_frame,parser_version) "
                               "VALUES('127.0.0.1:4001@1',1,?1,1)",
                               db::Blob{test::event_frame(f)}));
  }
  // At a hundred receipts a pass, 250 falls to 150 and then 50, and the third pass takes the short
  // remainder.
  const std::int64_t left[] = {150, 50, 0};
  for (auto expected : left) {
    ASSERT_TRUE(reingest_pending_receipts(conn()));
    EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT COUNT(*) FROM event_receipts WHERE state='received'"), expected);
  }
  // Receipt 101 opens the second batch. Finding it parsed shows that it was processed and didn't
  // merely leave the received state.
  EXPECT_EQ(value_of<std::int64_t>(conn(), "SELECT MIN(id) FROM event_receipts WHERE id>100 AND state='parsed'"), 101);
}

TEST_F(StartupTest, OneCollectorPerAddressWhateverItsNodes) {
  test::add_device(conn(), "127.0.0.2:4001", 1);
  test::add_device(conn(), "127.0.0.2:4001", 2);
  test::add_device(conn(), "127.0.0.3:4001", 1);
  CollectorRegistry registry;
  db::WorkerConnection slot(path_);
  std::vector<std::string> spawned;
  // This spawner only notes the address and never touches the registry. That the second pass
  // spawns nothing therefore shows that supervise_once registers an address itself, and it stays
  // registered until remove is called.
  const CollectorSpawner spawn = [&](std::string a) { spawned.push_back(std::move(a)); };
  supervise_once(slot, registry, spawn);
  EXPECT_EQ(spawned, (std::vector<std::string>{"127.0.0.2:4001", "127.0.0.3:4001"}));
  supervise_once(slot, registry, spawn);
  EXPECT_EQ(spawned.size(), 2u);
  registry.remove("127.0.0.3:4001");  // its collector ended
  supervise_once(slot, registry, spawn);
  EXPECT_EQ(spawned.back(), "127.0.0.3:4001");
}

}  // namespace
}  // namespace veko::event
