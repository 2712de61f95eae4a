// The month close: its refusals, the sealed text and digest, the all-or-nothing
// seal, and versions that take in the punches that arrived after a close.
#include "attendance_close/month_close.h"

#include <gtest/gtest.h>

#include "attendance_close/close_rows.h"
#include "attendance_month_close.h"
#include "clock/clock.h"
#include "core/sha256.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_close {
namespace {

using nlohmann::json;

// 2027-04-01 00:05 local.
constexpr std::int64_t kAprilFirst = 1806509100000;

// Runs real closes against a temporary database with a clock fixed just after March 2027 ended.
// Tests fill days, source() serves it to the build, and close() takes the build through sealing
// and commit. Member order matters: the clock override refers to fake, and the connection must be
// destroyed before the directory that holds its file.
class MonthClose : public ::testing::Test {
 protected:
  test::FakeClock fake{kAprilFirst};
  ScopedClock scoped{fake};
  test::TempDir dir;
  std::optional<db::Connection> conn;
  std::map<std::string, std::vector<CloseDayRow>> days;  // what the daily view shows per date

  void SetUp() override {
    auto c = db::open_database(dir.file("c.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
    exec("INSERT INTO users(user_no,name) VALUES(3,'甲');"
         "INSERT INTO person_identity(user_no) SELECT 3 WHERE NOT EXISTS(SELECT 1 FROM person_identity WHERE user_no=3);");
  }
  // A failing script is reported with its SQL, but ASSERT leaves just this helper and the test
  // goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn->exec_script(sql)) << sql; }
  // A query that gives no value reads as "?", so the comparison fails with visible text instead of
  // stopping the test.
  std::string text(const std::string& sql) { return conn->query_value<std::string>(sql).value_or("?"); }
  DayRowSource source() {
    // The lambda captures the fixture, so changes to days are seen by the next build. A date
    // without an entry yields no rows, which is not an error.
    return [this](db::Connection&, std::string_view date) -> Result<std::vector<CloseDayRow>> {
      auto it = days.find(std::string(date));
      return it == days.end() ? std::vector<CloseDayRow>{} : it->second;
    };
  }
  // Follows the two phases a caller has to use: build in a read transaction, then seal in a write
  // transaction. Any error returns before commit, so the write transaction is dropped with
  // everything in it.
  Result<std::int64_t> close(const std::string& month, std::optional<CloseAcknowledgement> ack = std::nullopt) {
    MonthCloseBuild b;
    {
      // The inner scope ends this transaction before the next one begins, since SQLite does not
      // nest transactions on one connection.
      auto read = db::Transaction::begin(*conn, db::TxMode::Deferred);
      if (!read) return std::unexpected(read.error());
      VEKO_TRY_ASSIGN(b, build_month_close(*conn, month, source()));
    }
    auto write = db::Transaction::begin(*conn, db::TxMode::Immediate);
    if (!write) return std::unexpected(write.error());
    VEKO_TRY_ASSIGN(auto id, seal_month_close(*conn, b, 1, ack));
    // Sealing does not commit; without this line the new version would be lost when write is
    // destroyed.
    VEKO_TRY(write->commit());
    return id;
  }
};

TEST_F(MonthClose, RefusalsLeaveNothingBehind) {
  // On April 1 the running month is refused with the same text as a month years ahead.
  EXPECT_EQ(close("2027-04").error().message, "只能結算已結束的月份；當月資料仍會持續變動");
  EXPECT_EQ(close("2031-01").error().message, "只能結算已結束的月份；當月資料仍會持續變動");
  EXPECT_EQ(close("2027-4").error().message, "月份格式無效，請使用 YYYY-MM");
  // The pending leave starts in February and touches only March 1, yet it counts for March and
  // makes the total 2.
  exec("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,status,reason,requested_by) "
       "VALUES(3,'2027-03-04','18:00','20:00','pending','',1);"
       "INSERT INTO attendance_leave_requests(user_no,leave_type,start_date,end_date,status,reason,requested_by) "
       "VALUES(3,'sick','2027-02-27','2027-03-01','pending','',1);");
  EXPECT_EQ(close("2027-03").error().message, "本月還有 2 件待覆核申請；請先完成覆核再月結");
  exec("UPDATE attendance_overtime_requests SET status='approved'; UPDATE attendance_leave_requests SET status='approved';");
  // One row with an unconfirmed shift stops the close, and the message names its date.
  days["2027-03-09"] = {{json{{"user_no", 3}, {"date", "2027-03-09"}, {"status", "班別待確認"}}, {}}};
  EXPECT_EQ(close("2027-03").error().message, "2027-03-09 仍有班別待確認，請處理後再月結");
  // The value 1.0 is held as a floating-point number, so it is refused although it is whole. The
  // path in the message gives the row index and the key.
  days["2027-03-09"] = {{json{{"user_no", 3}, {"date", "2027-03-09"}, {"status", "正常"}, {"bonus", 1.0}}, {}}};
  EXPECT_EQ(close("2027-03").error().message, "月結快照含小數欄位 .daily_rows[0].bonus，已停止月結；請回報此問題");
  EXPECT_EQ(text("SELECT count(*) FROM attendance_period_closes"), "0");

  // A fault after the version insert: the caller's transaction keeps nothing.
  days.clear();
  // The trigger makes the acknowledgement insert fail, which puts the error in the middle of
  // sealing. The version row and the audit entry must then both be absent.
  exec("CREATE TRIGGER fail_ack BEFORE INSERT ON attendance_close_exceptions BEGIN SELECT RAISE(ABORT,'disk'); END;");
  EXPECT_FALSE(close("2027-03", CloseAcknowledgement{2, R"({"missing":2})"}));
  EXPECT_EQ(text("SELECT count(*) FROM attendance_period_closes"), "0");
  EXPECT_EQ(text("SELECT count(*) FROM auth_audit WHERE action='attendance_period_close'"), "0");
  exec("DROP TRIGGER fail_ack");

  // The same call succeeds once the trigger is gone, which shows that the failed attempt left no
  // version in the way.
  auto id = close("2027-03", CloseAcknowledgement{2, R"({"missing":2})"});
  ASSERT_TRUE(id) << id.error().message;
  // The two columns are joined, so the leading 2 is open_count and the rest is the JSON passed in.
  EXPECT_EQ(text("SELECT open_count||counts_json FROM attendance_close_exceptions"), R"(2{"missing":2})");
  EXPECT_EQ(text("SELECT target FROM auth_audit WHERE action='attendance_period_close'"),
            "month=2027-03;close_id=" + std::to_string(*id));
  // A month with an active close is refused until it is reopened; other tests do that by setting
  // the status directly.
  EXPECT_EQ(close("2027-03").error().message, "此月份已有有效月結；如需調整請先重開並填寫原因");
}

TEST_F(MonthClose, SnapshotIsTheSealedTextAndRowsAreAdjusted) {
  exec("INSERT INTO attendance_leave_requests(id,user_no,leave_type,start_date,end_date,status,reason,requested_by) "
       "VALUES(9,3,'annual','2027-03-02','2027-03-02','approved','',1);"
       "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) VALUES(9,3,'annual','2027-03-02',0.5);");
  // The source returns all three rows for one date, though the second carries a different one, and
  // daily_rows keeps their order. The second member of each entry lists its exceptions.
  days["2027-03-02"] = {
      {json{{"user_no", 3}, {"person_id", nullptr}, {"date", "2027-03-02"}, {"engine", "legacy"}, {"status", "部分請假"},
            {"shift", {{"start", "09:00"}, {"end", "18:00"}, {"break_start", "12:00"}, {"break_end", "13:00"}}},
            {"observed_minutes", 200}, {"late_minutes", -4}, {"leave_approved_units", 0.5}},
       {"missing"}},
      {json{{"user_no", 3}, {"date", "2027-03-03"}, {"engine", "legacy"}, {"status", "部分未打卡"},
            {"shift", {{"segments", {"22:00-06:00", "08:00-08:00", "x"}}}}},
       {}},
      {json{{"user_no", -1}, {"note", "kept as is"}}, {}},
  };
  auto id = close("2027-03");
  ASSERT_TRUE(id) << id.error().message;
  const std::string stored = text("SELECT snapshot_json FROM attendance_period_closes WHERE id=" + std::to_string(*id));
  // The digest is taken over the stored text itself, so parsing and writing the JSON again could
  // break the match.
  EXPECT_EQ(text("SELECT snapshot_sha256 FROM attendance_period_closes"), sha256_hex(stored));
  // rfind with position 0 tests for a prefix. The raw text is compared because the top-level
  // members have a fixed order that a parsed object would not show.
  EXPECT_EQ(stored.rfind(R"({"schema":4,"month":"2027-03","range":{"from":"2027-03-01","to":"2027-03-31"},)"
                         R"("closed_at":"2027-04-01T00:05:00+08:00","rules":{"day_cutoff":"03:59","leave_day_minutes":480,)"
                         R"("record_mode":"direction_or_first_last","shifts":[]},"leave":{"day_minutes":480,)",
                         0),
            0u)
      << stored;
  const json snap = json::parse(stored);
  ASSERT_EQ(snap["daily_rows"].size(), 3u);
  const json& a = snap["daily_rows"][0];
  // The null person_id of the input row is filled in from the identity of user 3.
  EXPECT_EQ(a["person_id"], 1);
  // 09:00 to 18:00 is 540 minutes, less the 60 minute break.
  EXPECT_EQ(a["scheduled_minutes"], 480);
  EXPECT_EQ(a["leave_approved_minutes"], 240);
  // Units of 0.5 become 240 minutes and the original member is removed; left in place, the
  // fraction would be refused like the bonus above.
  EXPECT_FALSE(a.contains("leave_approved_units"));
  EXPECT_EQ(a["paid_unworked_full_minutes"], 240);
  EXPECT_EQ(a["actual_worked_minutes"], 200);
  // 480 scheduled less 240 of approved leave; the 200 observed minutes are not taken off.
  EXPECT_EQ(a["absent_minutes"], 240);
  // The negative input of -4 is raised to 0.
  EXPECT_EQ(a["late_minutes"], 0);
  EXPECT_EQ(a["exception_acked"], json({"missing"}));
  const json& b = snap["daily_rows"][1];
  // 22:00-06:00 crosses midnight and gives 480, 08:00-08:00 counts as a whole day of 1440, and the
  // unreadable "x" adds nothing.
  EXPECT_EQ(b["scheduled_minutes"], 1920);
  EXPECT_EQ(b["absent_minutes"], 0);  // only the exact texts count as absent
  // A row with user_no -1 passes through without any of the computed members.
  EXPECT_EQ(snap["daily_rows"][2].dump(), R"({"note":"kept as is","user_no":-1})");
  EXPECT_FALSE(snap.contains("comp_off_expired"));
}

TEST_F(MonthClose, AChangeBetweenBuildAndSealRefusesButPunchesBecomeLatePunches) {
  MonthCloseBuild b;
  {
    auto read = db::Transaction::begin(*conn, db::TxMode::Deferred);
    ASSERT_TRUE(read);
    b = build_month_close(*conn, "2027-03", source()).value();
  }
  // The day cutoff is 03:59, so the punch at 00:01 on April 1 still belongs to March 31, while the
  // one at 09:00 is outside the month.
  exec("INSERT INTO punches(user_no,date,time,source) VALUES(3,'2027-03-31','18:00','card'),(3,'2027-04-01','00:01','card'),"
       "(3,'2027-04-01','09:00','card')");
  {
    auto write = db::Transaction::begin(*conn, db::TxMode::Immediate);
    ASSERT_TRUE(write);
    auto id = seal_month_close(*conn, b, 1, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(write->commit());
  }
  // Punches added after the build do not stop the seal. They are recorded as changes, and a null
  // incorporated_close_id marks them as waiting for a later version.
  EXPECT_EQ(text("SELECT group_concat(punch_date||' '||punch_time,',') FROM attendance_period_changes WHERE "
                 "incorporated_close_id IS NULL"),
            "2027-03-31 18:00,2027-04-01 00:01");

  // Reopening comes first, because an active close would be refused before the data comparison
  // could be tested.
  exec("UPDATE attendance_period_closes SET status='reopened'");
  {
    auto read = db::Transaction::begin(*conn, db::TxMode::Deferred);
    ASSERT_TRUE(read);
    b = build_month_close(*conn, "2027-03", source()).value();
  }
  // Unlike a punch, a new leave request alters data that the build has already read, so the seal
  // must refuse.
  exec("INSERT INTO attendance_leave_requests(user_no,leave_type,start_date,end_date,status,reason,requested_by) "
       "VALUES(3,'sick','2027-03-10','2027-03-10','approved','',1)");
  auto write = db::Transaction::begin(*conn, db::TxMode::Immediate);
  ASSERT_TRUE(write);
  EXPECT_EQ(seal_month_close(*conn, b, 1, std::nullopt).error().message, "月結期間考勤資料有變動，請重新月結");
}

TEST_F(MonthClose, VersionTwoTakesInThePunchesSinceVersionOne) {
  auto v1 = close("2027-03").value();
  // The punch is noted against version 1, then taken in by version 2, whose id must appear on the
  // change row.
  ASSERT_TRUE(note_late_punch_for_closed_month(*conn, 3, "2027-03-20", "08:00", "mobile_ip"));
  exec("UPDATE attendance_period_closes SET status='reopened'");
  // The extra 1.5 seconds show up as .500 in closed_at; the first close fell on a whole second and
  // printed no fraction.
  fake.advance(std::chrono::milliseconds(1500));
  auto v2 = close("2027-03");
  ASSERT_TRUE(v2) << v2.error().message;
  EXPECT_EQ(text("SELECT group_concat(version) FROM attendance_period_closes"), "1,2");
  EXPECT_EQ(text("SELECT incorporated_close_id FROM attendance_period_changes"), std::to_string(*v2));
  EXPECT_NE(*v2, v1);
  EXPECT_NE(text("SELECT snapshot_json FROM attendance_period_closes WHERE version=2").find(
                R"("closed_at":"2027-04-01T00:05:01.500+08:00")"),
            std::string::npos);
  EXPECT_NE(text("SELECT snapshot_sha256 FROM attendance_period_closes WHERE version=1"),
            text("SELECT snapshot_sha256 FROM attendance_period_closes WHERE version=2"));
}

TEST(CloseRows, PathLabelAndLegacySchedule) {
  // Integers are passed over and the path of the floating-point value is returned. The same
  // document with 2 instead of 2.0 gives no path.
  EXPECT_EQ(json_path_label(json::parse(R"({"b":[1,{"c":2.0}],"a":3})")), ".b[1].c");
  EXPECT_FALSE(json_path_label(json::parse(R"({"b":[1,{"c":2}]})")));
  EXPECT_EQ(legacy_scheduled_minutes(json::parse(R"({"start":"22:00","end":"06:00"})")), 480);
  // Equal start and end mean a full 24 hours, an end before the start crosses midnight, and a time
  // without a colon gives 0.
  EXPECT_EQ(legacy_scheduled_minutes(json::parse(R"({"start":"09:00","end":"09:00"})")), 1440);
  EXPECT_EQ(legacy_scheduled_minutes(json::parse(R"({"start":"9","end":"18:00"})")), 0);
}

}  // namespace
}  // namespace veko::attendance_close
