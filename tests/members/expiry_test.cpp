// Member expiry steps of the maintenance loop on the fake clock.
#include "members/expiry.h"

#include <gtest/gtest.h>

#include "branch/maintenance.h"
#include "clock/clock.h"
#include "db/open.h"
#include "db/settings.h"
#include "members/members.h"
#include "event/apply_jobs.h"
#include "event/apply_runner.h"
#include "people/upload_attempts.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::members {
namespace {

using namespace std::chrono_literals;

// Local (UTC+8) wall time of 2027-01-05 at hh:mm.
std::int64_t local_ms(int hh, int mm) { return (1799078400LL + hh * 3600LL + mm * 60LL) * 1000; }

// One member, number 7, holds a pass that ends at 10:00 on 2027-01-05. Tests move the fake clock
// with pass_at(), which runs a whole maintenance pass, and then read the outcome from the
// database.
class MemberExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The connection was opened by the member initializers, so a failed open has to stop the test
    // before the first use of *conn.
    ASSERT_TRUE(conn);
    branch::install_maintenance_steps({{"revoke", run_member_auto_revoke}, {"anonymize", run_member_anonymize}});
    // Marks the daily anonymize step as already done for the day the tests play on, so that only
    // the revoke step acts. The anonymize test sets this date back.
    ASSERT_TRUE(db::write_setting(*conn, "member_anonymize_last", "2027-01-05"));
    // The end is stored twice: as a day in user_roveva, with a two-digit year (27,1,5), and as an
    // exact time in member_profiles. Mode 1 is the state before revocation; a revoked member has
    // mode 0.
    ASSERT_TRUE(conn->exec_script(
        "INSERT INTO configured_devices(device_key,address,node,name,model) VALUES('127.0.0.9:1621@1','127.0.0.9:1621',"
        "1,'Door','E');"
        "INSERT INTO users(user_no,card_tag,name,person_kind) VALUES(7,4259905792,'王小明','member');"
        "INSERT INTO person_identity(user_no) VALUES(7);"
        "INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d) "
        "VALUES(7,1,0,(SELECT id FROM roveva_groups WHERE builtin='all'),1,27,1,5);"
        "INSERT INTO member_profiles(user_no,plan_id,plan_name,valid_until) VALUES(7,'1h','1 小時','2027-01-05 10:00:00');"));
  }
  // The clock is set first because the pass takes its time from it. The pass gets the database
  // path and not conn, so the checks on conn see what it stored in the file.
  void pass_at(std::int64_t ms) {
    fake.set_unix_ms(ms);
    branch::run_maintenance_pass(path);
  }
  // Gives the first value of any integer query, so it also reads the mode. The fallback -1 matches
  // no expected value, so a query without a result fails the check.
  std::int64_t count(const std::string& sql) { return conn->query_value<std::int64_t>(sql).value_or(-1); }

  // The declaration order matters: scoped needs fake, path needs dir and conn needs path.
  // Destruction runs backwards, which closes the database before its directory goes.
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir;
  std::string path = dir.file("m.sqlite");
  Result<db::Connection> conn = db::open_database(path);
};

TEST_F(MemberExpiry, HourPassIsRevokedOnceAtItsEndWithOneApplyJob) {
  // Gives the revocation an open share link to close; without it the check for unrevoked links
  // below would hold trivially.
  auto token = create_member_share_link(*conn, 7);
  ASSERT_TRUE(token);
  // 09:59:59, one second before the end: the pass is still valid. The next call, at exactly
  // 10:00:00, already counts as ended.
  pass_at(local_ms(9, 59) + 59000);
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=7"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM apply_jobs"), 0);
  pass_at(local_ms(10, 0));
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=7"), 0);
  EXPECT_EQ(conn->query_value<std::string>("SELECT auto_revoked_at FROM member_profiles WHERE user_no=7").value_or("?"),
            "2027-01-05 10:00:00");
  EXPECT_EQ(count("SELECT count(*) FROM member_share_links WHERE revoked_at IS NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM apply_jobs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM apply_items WHERE user_no=7"), 1);
  // The passes after the end find auto_revoked_at set and leave the member alone, so neither a
  // second audit entry nor a second job appears.
  for (int m : {1, 2, 3}) pass_at(local_ms(10, m));
  EXPECT_EQ(count("SELECT count(*) FROM auth_audit WHERE action='member_hourly_revoke' AND target='user_no=7'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM apply_jobs"), 1);
  // An extension writes a new end and clears the mark: revoked again after it.
  ASSERT_TRUE(conn->execute("UPDATE user_roveva SET mode=1"));
  ASSERT_TRUE(conn->execute(
      "UPDATE member_profiles SET valid_until='2027-01-05 11:05:00',auto_revoked_at=NULL WHERE user_no=7"));
  // One minute before the new end of 11:05 nothing happens; the pass at 11:06 revokes, which
  // brings the audit entries to two.
  pass_at(local_ms(11, 4));
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=7"), 1);
  pass_at(local_ms(11, 6));
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=7"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM auth_audit WHERE action='member_hourly_revoke'"), 2);
}

// The controller offline at the end time holds the pass until the day ends unless
// the five-minute rewrite reaches it once it is back.
TEST_F(MemberExpiry, FiveMinuteRewriteReachesAControllerThatWasOffline) {
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  people::install_upload_states();  // as serve does: the write states need the controller records
  sim::ControllerSim door{sim::Series::E, 1, "127.0.0.3"};
  ASSERT_TRUE(door.start());
  const std::string address = door.address();
  // The simulator's address is known only after start(), so the fixture's device is replaced here
  // by one that really answers.
  ASSERT_TRUE(conn->execute("DELETE FROM configured_devices"));
  ASSERT_TRUE(conn->execute("INSERT INTO configured_devices(device_key,address,node,name,model) VALUES(?1,?2,1,'門','E')",
                            address + "@1", address));
  // Runs queued items until none is left or one call fails. The ASSERT inside leaves only the
  // lambda, so the test itself goes on after a failure.
  auto run_items = [&] {
    auto ran = event::run_apply_items(*conn, address);
    while (ran && *ran) ran = event::run_apply_items(*conn, address);
    ASSERT_TRUE(ran) << ran.error().message;
  };
  // The pass was written there while the controller was still reachable.
  event::ApplySelection persons;
  persons.persons = true;
  ASSERT_TRUE(event::queue_apply_for_targets(*conn, std::nullopt, persons, {}, std::vector<std::uint32_t>{7}));
  run_items();
  ASSERT_EQ(count("SELECT count(*) FROM apply_items WHERE user_no=7 AND state='verified'"), 1);
  // This row is what makes the controller count as offline for the maintenance pass; deleting it
  // below brings the controller back without restarting the simulator.
  ASSERT_TRUE(conn->execute("INSERT INTO event_transport_health(source_device,state,failures) "
                            "VALUES(?1,'transport_error',3)", address + "@1"));
  pass_at(local_ms(10, 0));
  EXPECT_EQ(count("SELECT count(*) FROM apply_items WHERE user_no=7"), 1) << "offline: nothing sent";
  ASSERT_TRUE(conn->execute("DELETE FROM event_transport_health"));
  for (int m : {1, 2, 3, 4}) pass_at(local_ms(10, m));
  EXPECT_EQ(count("SELECT count(*) FROM apply_items WHERE user_no=7"), 1) << "only every fifth minute";
  // 10:05 is the first fifth minute since the controller came back, so the revoked state is queued
  // now, and run_items() then delivers it.
  pass_at(local_ms(10, 5));
  ASSERT_EQ(count("SELECT count(*) FROM apply_items WHERE user_no=7 AND state='queued'"), 1);
  run_items();
  door.with_state([](sim::SimState& s) {
    // Stops before at(7), which would throw if the person had never been written.
    ASSERT_TRUE(s.users_e.contains(7));
    EXPECT_EQ(sim::decode_person_e(s.users_e.at(7)).mode, 0);
  });
  // 10:10 is a fifth minute too, but the rewrite of 10:05 has gone through. The two items are the
  // first write and that rewrite.
  pass_at(local_ms(10, 10));
  EXPECT_EQ(count("SELECT count(*) FROM apply_items WHERE user_no=7"), 2) << "written: no further rewrite";
}

TEST_F(MemberExpiry, StaffWithAnEndTimeAreLeftAlone) {
  // The profile with its 10:00 end stays in place, so the person kind alone keeps the 10:30 pass
  // from revoking.
  ASSERT_TRUE(conn->execute("UPDATE users SET person_kind='staff'"));
  pass_at(local_ms(10, 30));
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=7"), 1);
}

TEST_F(MemberExpiry, NobodyRevokedTodayMeansNothingPending) {
  // No pass has run yet; the result has to be an empty list and not an error.
  auto none = pending_auto_revokes(*conn, "2027-01-05");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MemberExpiry, AnonymisedThirtyDaysAfterExpiryOnceADay) {
  ASSERT_TRUE(db::write_setting(
      *conn, "member_settings_v1",
      R"({"terms":{"member":"會員","plan":"方案","join":"入會日","expire":"到期日"},"recycle_days":7,)"
      R"("anonymize_days":30,"plans":[{"id":"day","name":"單次","days":1,"zone":0}]})"));
  // 2027-01-05 less 30 days is 2026-12-06, less 29 days 2026-12-07.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO users(user_no,card_tag,name,alias,person_kind) VALUES(8,1,'陳大文','CHEN','member');"
      "INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d) VALUES(8,1,0,0,1,26,12,6);"
      "INSERT INTO legacy_user_profiles(user_no,phone,email) VALUES(8,'0912','a@b.test');"
      "INSERT INTO roveva_events(node,event_time,user_no,name_snapshot) VALUES(1,'2026-12-01 09:00:00',8,'陳大文');"
      "INSERT INTO users(user_no,card_tag,name,person_kind) VALUES(9,2,'林小美','member');"
      "INSERT INTO user_roveva(user_no,mode,zone,group_id,expire_enable,expire_y,expire_m,expire_d) VALUES(9,1,0,0,1,26,12,7);"
      "INSERT INTO users(user_no,card_tag,name,person_kind) VALUES(10,3,'無期限','member');"
      "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(10,1,0,0);"
      "DELETE FROM member_profiles;"));
  // Sets the last run to the day before, so the pass at 00:01 is the first of a new day and the
  // step runs.
  ASSERT_TRUE(db::write_setting(*conn, "member_anonymize_last", "2027-01-04"));
  pass_at(local_ms(0, 1));
  auto name = [&](int n) {
    return conn->query_value<std::string>("SELECT name FROM users WHERE user_no=?1", n).value_or("?");
  };
  // Member 8 expired exactly 30 days ago and is anonymised, member 9 only 29 days ago and keeps
  // the name, and member 10 has no expiry at all.
  EXPECT_EQ(name(8), "會員 #8");
  EXPECT_EQ(name(9), "林小美");
  EXPECT_EQ(name(10), "無期限");
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE user_no=8 AND alias=''"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM legacy_user_profiles WHERE user_no=8 AND phone IS NULL AND email IS NULL"), 1);
  // Past events stay in place, but the name copied into them is replaced as well.
  EXPECT_EQ(conn->query_value<std::string>("SELECT name_snapshot FROM roveva_events WHERE user_no=8").value_or("?"),
            "會員 #8");
  // All profiles were deleted in the setup, so the step has to create this row itself to hold the
  // mark.
  EXPECT_EQ(count("SELECT count(*) FROM member_profiles WHERE user_no=8 AND anonymized_at='2027-01-05 00:01:00'"), 1);
  // Later the same day nothing runs again, even for a member that now qualifies.
  ASSERT_TRUE(conn->execute("UPDATE user_roveva SET expire_d=6 WHERE user_no=9"));
  pass_at(local_ms(23, 59));
  EXPECT_EQ(name(9), "林小美");
  // 23:59 plus 120000 ms is 00:01 on 2027-01-06. A new day lets the step run again, and member 9,
  // now 31 days past expiry, is anonymised: the limit is a minimum, not an exact day.
  pass_at(local_ms(23, 59) + 120000);
  EXPECT_EQ(name(9), "會員 #9");
  EXPECT_EQ(count("SELECT count(*) FROM auth_audit WHERE action='member_anonymize'"), 2);
}

}  // namespace
}  // namespace veko::members
