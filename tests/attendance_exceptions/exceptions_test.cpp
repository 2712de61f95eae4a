// Exception classes of day rows, the day fingerprint, acknowledgements that stop
// counting when the day changes, and the month list, on a database file with
// the clock at 2025-03-05 12:00 local time.
#include "attendance_exceptions/exceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_exceptions {
namespace {

using Json = nlohmann::json;
using Entries = std::vector<ExceptionEntry>;

// Rows give only the fields a case needs; a missing count or minute value adds no entry.
TEST(ClassifyDay, Classes) {
  // Used for a rest day with approved overtime and no punches. The entry is "pending" and not
  // "unscheduled", and it vanishes once an observed overlap is present.
  const std::string rest_ot = "休息日有核准加班，但打卡不完整或未落在加班時段";
  struct Case {
    const char* row;
    Entries want;
  } cases[] = {
      {R"({"status":"未打卡","pending_corrections":1})",
       {{"pending", "1 件申請待覆核"}, {"absent", "排班日整天沒有打卡"}}},
      {R"({"status":"已打卡","late_minutes":5,"after_hours_short_minutes":30})",
       {{"late_early", "遲到 5 分、固定加班未滿 30 分"}}},
      {R"({"status":"休息日","overtime_approved":2,"punch_count":0})", {{"pending", rest_ot}}},
      {R"({"status":"休息日","punch_count":0})", {}},
      {R"({"status":"休息日","punch_count":2})", {{"unscheduled", "休息日有打卡"}}},
      {R"({"status":"休息日有打卡","overtime_approved":1,"overtime_approved_observed_overlap_minutes":30})", {}},
      {R"({"status":"請假","flags":["請假區間有打卡"]})", {{"unscheduled", "已請整天假，卻有打卡"}}},
      {R"({"status":"請假"})", {}},
      {R"({"status":"已打卡","flags":["請假區間有打卡"]})", {{"unscheduled", "請假時段內有打卡，請確認假單"}}},
      {R"({"status":"未排班","punch_count":1})", {{"unscheduled", "沒有排班，卻有打卡"}}},
      {R"({"status":"缺下班卡","early_minutes":"7"})", {{"missing", "缺下班卡"}}},
      {R"({"status":"班別待確認"})", {{"pending", "班別待確認，要選實際班別"}}},
  };
  // Entries are compared in order, so a waiting request has to come before the absence on the same
  // day.
  for (const Case& c : cases) EXPECT_EQ(classify_day_exceptions(Json::parse(c.row)), c.want) << c.row;
  EXPECT_EQ(exception_kind_label("late_punch"), "月結後新打卡");
  EXPECT_EQ(exception_kind_label("whatever"), "其他");
  EXPECT_FALSE(exception_kind_ackable("pending"));
}

TEST(DayFingerprint, ChangesWithTheDayButNotWithTheName) {
  // The base day that both lists below alter by one value at a time.
  const Json base = Json::parse(
      R"({"status":"缺下班卡","name":"甲","first":"09:00","punch_count":1,"shift":{"name":"日","start":"09:00",)"
      R"("end":"18:00"},"punches":[{"date":"2025-03-03","time":"09:00","direction":"in","source":"device"}],)"
      R"("flags":["x"],"leave_approved_units":0.5})");
  const std::string fp = day_fingerprint("missing", base);
  EXPECT_EQ(fp.size(), 16u);
  // The kind goes into the fingerprint, so an acknowledgement for one kind can't cover another on
  // the same day.
  EXPECT_NE(fp, day_fingerprint("absent", base));
  // The name may change without the day changing. `first` and `punch_count` are also left out,
  // while the punches themselves count, as the next list shows.
  const std::pair<const char*, Json> same[] = {{"/name", "乙"}, {"/first", "08:00"}, {"/punch_count", 9}};
  for (const auto& [path, v] : same) {
    Json r = base;
    r[Json::json_pointer(path)] = v;
    EXPECT_EQ(day_fingerprint("missing", r), fp) << path;
  }
  // Covers edits and additions: the last two paths are absent from the base, and operator[] with a
  // pointer creates them. Leave units are told apart down to 0.001, as 0.5 and 0.501 must differ.
  const std::pair<const char*, Json> changed[] = {{"/punches/0/direction", "out"},
                                                  {"/punches/0/source", "mobile_gps"},
                                                  {"/status", "缺上班卡"},
                                                  {"/shift/end", "18:30"},
                                                  {"/leave_approved_units", 0.501},
                                                  {"/flags/0", "y"},
                                                  {"/overtime_approved", 1},
                                                  {"/leave_label", "特休"}};
  for (const auto& [path, v] : changed) {
    Json r = base;
    r[Json::json_pointer(path)] = v;
    EXPECT_NE(day_fingerprint("missing", r), fp) << path;
  }
}

class MonthExceptions : public ::testing::Test {
 protected:
  // The value is in milliseconds, 04:00 UTC on 2025-03-05, which is noon at UTC+8.
  MonthExceptions() : clock_(1741147200000), scoped_(clock_) {}
  void SetUp() override {
    auto c = db::open_database(dir_.file("x.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Group rows are removed first, so the results rest on the rows inserted here.
    exec("DELETE FROM attendance_groups; DELETE FROM attendance_group_history;"
         "INSERT INTO users(user_no,name) VALUES(1,'甲'),(2,'乙');"
         "INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2);"
         "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(5,'boss','x','admin');");
    // Person 11 gets two planned days, 09:00 to 18:00. The 3rd has the single punch below and so
    // lacks a clock-out; the 4th has none and counts as absent. Person 12 has no published plan.
    for (const char* d : {"2025-03-03", "2025-03-04"})
      ASSERT_TRUE(conn_->execute(
          "INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) VALUES(11,?1,?2,'r',1)",
          d, R"({"day_type":"work","shifts":[{"name":"日","segments":[{"start":540,"end":1080}]}]})"));
    exec("INSERT INTO punches(user_no,date,time,source) VALUES(1,'2025-03-03','08:55','device')");
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }
  // Runs the two steps under test: day rows for one date, then their exceptions. It returns a
  // value, so it can't use ASSERT; on an error it records the failure and goes on with an empty
  // list.
  std::vector<nlohmann::ordered_json> items_of(const char* date) {
    auto rows = parse_daily_rows(*conn_, date, "");
    EXPECT_TRUE(rows) << rows.error().message;
    auto items = month_exception_rows(*conn_, rows ? *rows : std::vector<Json>{});
    EXPECT_TRUE(items) << items.error().message;
    return items ? *items : std::vector<nlohmann::ordered_json>{};
  }

  // The order matters: the scoped clock refers to the fake one, so the fake must be built before
  // it and destroyed after it.
  test::FakeClock clock_;
  ScopedClock scoped_;
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(MonthExceptions, AnAcknowledgementHoldsUntilTheDayChanges) {
  auto items = items_of("2025-03-03");
  ASSERT_EQ(items.size(), 1u) << nlohmann::ordered_json(items).dump();
  EXPECT_EQ(items[0]["kind"], "missing");
  EXPECT_EQ(items[0]["person_id"], 11);
  EXPECT_TRUE(items[0]["ackable"].get<bool>());
  // Stores the fingerprint just as the list showed it. The acknowledgement holds as long as the
  // day still yields that value.
  ASSERT_TRUE(conn_->execute("INSERT INTO attendance_exception_acks(person_id,work_date,kind,fingerprint,reason,"
                             "acked_by) VALUES(11,'2025-03-03','missing',?1,'出差',5)",
                             items[0]["fingerprint"].get<std::string>()));
  items = items_of("2025-03-03");
  // An acknowledged exception stays in the list, closed, with the account that acknowledged it.
  ASSERT_EQ(items.size(), 1u) << nlohmann::ordered_json(items).dump();
  EXPECT_FALSE(items[0]["open"].get<bool>());
  EXPECT_EQ(items[0]["ack"]["by"], "boss");
  exec("UPDATE users SET name='甲二' WHERE user_no=1");
  EXPECT_FALSE(items_of("2025-03-03")[0]["open"].get<bool>());
  // A second punch two minutes after the first leaves the day without a clock-out, so the kind is
  // the same, but the list of punches and thus the fingerprint differ. The item opens again and
  // the old acknowledgement stays attached, marked invalid.
  exec("INSERT INTO punches(user_no,date,time,source) VALUES(1,'2025-03-03','08:57','device')");
  items = items_of("2025-03-03");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "missing");
  EXPECT_TRUE(items[0]["open"].get<bool>());
  EXPECT_FALSE(items[0]["ack"]["valid"].get<bool>());
}

TEST_F(MonthExceptions, MonthListWithRequestsAndLatePunches) {
  // Adds what the day rows alone don't show: a waiting correction, a leave request that began in
  // February, and two punches that arrived after the month was closed.
  exec("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,reason,created_by) "
       "VALUES(1,'2025-03-04','2025-03-04','09:00','in','忘了',1);"
       "INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,requested_by) "
       "VALUES(2,'2025-02-25','2025-03-02','family_care','r',1);"
       "INSERT INTO attendance_period_changes(month,user_no,punch_date,punch_time) VALUES"
       "('2025-03',2,'2025-03-01','08:00'),('2025-03',2,'2025-03-01','18:00')");
  auto doc = month_exceptions(*conn_, "2025-03");
  ASSERT_TRUE(doc) << doc.error().message;
  // The month is still running, so the list stops at today.
  EXPECT_EQ((*doc)["through"], "2025-03-05");
  EXPECT_EQ((*doc)["counts"]["absent"], 1);  // the 4th, its waiting correction listed apart
  EXPECT_EQ((*doc)["counts"]["missing"], 1);
  // One for the correction and one for the leave request.
  EXPECT_EQ((*doc)["counts"]["pending"], 2);
  EXPECT_EQ((*doc)["counts"]["late_punch"], 1);
  const auto& items = (*doc)["items"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[2]["reason"], "補登申請待覆核（09:00 上班卡）");
  // A request is identified by its own id and not by the state of the day.
  EXPECT_EQ(items[2]["fingerprint"], "pending:correction:1");
  // The leave starts on 02-25, so its entry is dated on the first day of the month asked for.
  EXPECT_EQ(items[3]["date"], "2025-03-01");
  EXPECT_EQ(items[3]["reason"], "請假申請待覆核（其他 2025-02-25–2025-03-02）");
  // Both late punches belong to one person and date and are merged into one entry, which is why
  // the count above is 1.
  EXPECT_EQ(items[4]["reason"], "月結後收到 2 筆打卡（08:00、18:00），重新月結時併入");
  EXPECT_EQ(month_exceptions(*conn_, "2025-3").error().message, "月份格式無效，請使用 YYYY-MM");
}

}  // namespace
}  // namespace veko::attendance_exceptions
