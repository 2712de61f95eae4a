// The day board on a database file, with the clock fixed at 2025-03-05 12:00
// local time: who is listed, unscheduled rows from raw punches, counters, the
// row filter and paging, and the person month and daily page texts.
#include "attendance_roster/day_roster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_roster/daily_page.h"
#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_roster {
namespace {

using Json = nlohmann::json;
// A work day with one shift from minute 540 to 1080, that is 09:00 to 18:00.
const std::string kDay = R"({"day_type":"work","shifts":[{"name":"日","segments":[{"start":540,"end":1080}]}]})";

class DayRoster : public ::testing::Test {
 protected:
  DayRoster() : clock_(1741147200000), scoped_(clock_) {}

  void SetUp() override {
    auto c = db::open_database(dir_.file("r.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Clears any groups a new database comes with, so that a person has a shift only where a test
    // publishes one.
    exec("DELETE FROM attendance_groups; DELETE FROM attendance_group_history;");
  }
  // The fatal check leaves only this helper, not the calling test, so a failed statement is
  // reported and the test still runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }
  // The person id is the user number plus 100, and publish uses the same offset; if the two
  // differ, a published shift belongs to nobody.
  void person(int u, const std::string& name, const char* status = "active") {
    exec(fmt::format("INSERT INTO users(user_no,name,employment_status) VALUES({},'{}','{}');"
                     "INSERT INTO person_identity(id,user_no) VALUES({},{})",
                     u, name, status, u + 100, u));
  }
  void punch(int u, const char* date, const char* time, const char* dir = "") {
    ASSERT_TRUE(conn_->execute("INSERT INTO punches(user_no,date,time,source,direction) VALUES(?1,?2,?3,'device',?4)",
                               u, date, time, dir));
  }
  void publish(int u, const char* date, const std::string& payload = kDay) {
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                               "VALUES(?1,?2,?3,'r',1)",
                               u + 100, date, payload));
  }
  // Builds a new evaluation context for just the queried day on each call, so changes made between
  // two calls are seen. The date is parsed unchecked, so tests with a malformed date must call
  // day_roster directly.
  RosterPage roster(RosterQuery q) {
    auto d = *parse_ymd(q.date);
    auto ctx = attendance_workbench::new_eval_context(*conn_, d, d);
    auto r = day_roster(*conn_, ctx, q);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : RosterPage{};
  }
  static RosterQuery on(const char* date) {
    RosterQuery q;
    q.date = date;
    return q;
  }
  // Returns a pointer into the page passed in, so the page must outlive it; null means the user is
  // not listed.
  static const Json* row_of(const RosterPage& p, std::int64_t u) {
    for (const Json& r : p.rows)
      if (r["user_no"] == u) return &r;
    return nullptr;
  }

  test::FakeClock clock_;
  // Members are destroyed from the last to the first: the connection closes before its directory
  // goes, and the clock scope ends before the clock it refers to.
  ScopedClock scoped_;
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

// One punch with a direction switches the whole day to direction mode. An undirected punch can
// then fill the open end only if it lies far enough away: 08:00 serves as arrival for an 18:00
// out, but 17:45 does not, and 08:20 is no departure after an 08:00 in. Without any direction, the
// earliest and latest punch are used.
TEST_F(DayRoster, UnscheduledRowsChooseFirstAndLastByDirection) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> punches;  // time, direction
    const char* first;
    const char* last;
    const char* mode;
  } cases[] = {
      {{}, "", "", "first_last"},
      {{{"08:00:00", ""}, {"18:00:00", "out"}}, "08:00", "18:00", "direction"},
      {{{"17:45:00", ""}, {"18:00:00", "out"}}, "", "18:00", "direction"},
      {{{"08:00:00", "in"}, {"08:20:00", ""}}, "08:00", "", "direction"},
      {{{"08:00:00", ""}, {"12:00:00", ""}, {"17:00:00", ""}}, "08:00", "17:00", "first_last"},
  };
  int u = 1;
  for (const Case& c : cases) {
    person(u, fmt::format("P{}", u));
    for (auto [t, d] : c.punches) punch(u, "2025-03-03", t, d);
    ++u;
  }
  RosterPage page = roster(on("2025-03-03"));
  ASSERT_EQ(page.rows.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    // Users were numbered from 1 in case order. Looking rows up by user keeps the test independent
    // of the row order.
    const Json* r = row_of(page, static_cast<std::int64_t>(k + 1));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ((*r)["first"], cases[k].first) << k;
    EXPECT_EQ((*r)["last"], cases[k].last) << k;
    EXPECT_EQ((*r)["record_mode"], cases[k].mode) << k;
    EXPECT_EQ((*r)["status"], cases[k].punches.empty() ? "未排班" : "未排班有打卡") << k;
  }
  const Json s = Json::parse(page.summary);
  EXPECT_EQ(s["unassigned"], 5);
  // The four people with punches are also part of the five unassigned ones: the two counters
  // overlap.
  EXPECT_EQ(s["unassigned_worked"], 4);
  EXPECT_EQ(s["expected"], 0);
  EXPECT_EQ(s["needs_review"], 0);
}

// The punch at 03:30 still belongs to 3 March, while the one at 04:10 already belongs to the 4th
// and is not counted.
TEST_F(DayRoster, CutoffWindowPlacesEarlyPunchesOnThePreviousDay) {
  person(1, "A");
  punch(1, "2025-03-03", "20:00:00");
  punch(1, "2025-03-04", "03:30:00");
  punch(1, "2025-03-04", "04:10:00");
  RosterPage page = roster(on("2025-03-03"));
  const Json* r = row_of(page, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ((*r)["punch_count"], 2);
  // 03:30 on the next day is minute 1440 + 210 = 1650; less 20:00, minute 1200, that leaves 450
  // minutes.
  EXPECT_EQ((*r)["observed_minutes"], 1440 + 210 - 1200);
  EXPECT_EQ((*r)["last"], "03:30");
}

// Person 1 has a 09:00 shift and comes at 09:20, so counts as expected and late. Person 2 has
// punches but no shift and adds only to the unassigned counters.
TEST_F(DayRoster, EvaluatedRowsCountAndFilter) {
  person(1, "晚到");
  person(2, "沒排");
  publish(1, "2025-03-03");
  punch(1, "2025-03-03", "09:20:00", "in");
  punch(1, "2025-03-03", "18:00:00", "out");
  punch(2, "2025-03-03", "09:00:00");
  RosterQuery q = on("2025-03-03");
  RosterPage all = roster(q);
  ASSERT_EQ(all.rows.size(), 2u);
  const Json s = Json::parse(all.summary);
  EXPECT_EQ(s["late"], 1);
  EXPECT_EQ(s["expected"], 1);
  EXPECT_EQ(s["unassigned_worked"], 1);
  ASSERT_NE(row_of(all, 1), nullptr);
  EXPECT_EQ((*row_of(all, 1))["engine"], "workbench_v1");
  EXPECT_EQ((*row_of(all, 1))["leave_label"], "");

  q.row_filter = "late";  // an unscheduled row never shows under "late"
  RosterPage late = roster(q);
  ASSERT_EQ(late.rows.size(), 1u);
  EXPECT_EQ(late.rows[0]["user_no"], 1);
  // The total ignores the row filter; only matched_total follows it.
  EXPECT_EQ(late.total, 2u);
  EXPECT_EQ(late.matched_total, 1u);
  // An unknown filter name does not fall back to showing all rows: the unscheduled person is
  // dropped and the scheduled one stays.
  q.row_filter = "no such filter";
  RosterPage other = roster(q);
  ASSERT_EQ(other.rows.size(), 1u);
  EXPECT_EQ(other.rows[0]["user_no"], 1);
}

TEST_F(DayRoster, NameFilterAndPaging) {
  for (int u = 1; u <= 120; ++u) person(u, fmt::format("N{:03}", u));
  RosterQuery q = on("2025-03-03");
  // Outer spaces are cut, and "#" asks for the exact user number: 112 and 120 also contain 12 but
  // must not match.
  q.name_filter = " #12 ";
  RosterPage one = roster(q);
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0]["user_no"], 12);
  // A "#" without a number after it matches nobody; it does not count as an empty filter.
  q.name_filter = "#ab";
  EXPECT_TRUE(roster(q).rows.empty());
  q.name_filter = "";
  // 120 people make two pages of at most 100, so page 5 falls back to page 2 with the remaining
  // 20.
  q.page = 5;
  RosterPage last = roster(q);
  EXPECT_EQ(last.page, 2u);
  EXPECT_EQ(last.rows.size(), 20u);
  q.all_rows = true;
  RosterPage every = roster(q);
  EXPECT_EQ(every.rows.size(), 120u);
  // Asking for all rows lifts the limit on the list, but the reported page size stays at 100.
  EXPECT_EQ(every.page_size, 100u);
}

TEST_F(DayRoster, FormerStaffOnlyOnAFinishedDayWithActivity) {
  person(1, "在職");
  person(2, "離職", "inactive");
  person(3, "離職無紀錄", "inactive");
  // One day after the fixed today, so the day counts as over only once the query says so.
  punch(2, "2025-03-06", "09:00:00");
  RosterQuery q = on("2025-03-06");  // after today: not over
  EXPECT_EQ(roster(q).total, 1u);
  q.finished = true;
  RosterPage over = roster(q);
  // Person 2 joins because of the punch. Person 3 has left as well but has no activity that day,
  // and stays out.
  EXPECT_EQ(over.total, 2u);
  EXPECT_NE(row_of(over, 2), nullptr);
}

// Calls day_roster directly with a context for a good date, so that the malformed text reaches the
// function's own check.
TEST_F(DayRoster, BadInputsEndTheCall) {
  auto d = *parse_ymd("2025-03-03");
  auto ctx = attendance_workbench::new_eval_context(*conn_, d, d);
  RosterQuery q = on("2025-3-03");
  EXPECT_EQ(day_roster(*conn_, ctx, q).error().message, "日期格式請使用 YYYY-MM-DD");
  // The context was built before this change, so the error shows that the setting is read during
  // the call. A bad value ends the call and is not replaced by a default.
  exec("INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_day_cutoff','25:00')");
  q = on("2025-03-03");
  EXPECT_EQ(day_roster(*conn_, ctx, q).error().message, "考勤換日時間設定無效");
}

// The month follows the day cutoff at 04:00, so punches around midnight of the first and last day
// can fall into the neighbouring month.
TEST_F(DayRoster, PersonMonthListsRawDaysLastDateFirst) {
  person(1, "A");
  punch(1, "2025-03-01", "03:59");  // belongs to February
  punch(1, "2025-04-01", "03:59");  // belongs to 31 March
  // Exactly at the cutoff, so it belongs to 1 April and is not part of this month.
  punch(1, "2025-04-01", "04:00");
  // No punch row goes with it: the approved correction itself has to count as a punch on 10 March.
  exec("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,reason,status,"
       "created_by) VALUES(1,'2025-03-10','2025-03-10','09:00','in','忘記',"
       "'approved',1)");
  exec("INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,status,requested_by) "
       "VALUES(1,'2025-02-25','2025-03-02','annual','r','pending',1)");
  auto text = person_month_days(*conn_, 1, "2025-03");
  ASSERT_TRUE(text) << text.error().message;
  const Json m = Json::parse(*text);
  ASSERT_EQ(m["days"].size(), 31u);
  EXPECT_EQ(m["days"][0]["date"], "2025-03-31");
  EXPECT_EQ(m["days"][0]["status"], "未排班有打卡");
  EXPECT_EQ(m["days"][0]["first"], "03:59");
  EXPECT_EQ(m["days"][30]["punch_count"], 0);
  // The 03:59 punch that falls on 31 March and the approved correction of 10 March, which also
  // make the two active days.
  EXPECT_EQ(m["summary"]["raw_punches"], 2);
  EXPECT_EQ(m["summary"]["active_days"], 2);
  // The leave starts in February and only reaches into March. It counts once as a request, not
  // once per day.
  EXPECT_EQ(m["summary"]["pending_leave"], 1);
  EXPECT_EQ(m["summary"]["pending_total"], 1);
  exec("UPDATE users SET employment_status='inactive' WHERE user_no=1");
  EXPECT_EQ(person_month_days(*conn_, 1, "2025-03").error().message, "此員工帳號目前無法使用");
  // The person is still inactive here, so getting the month message shows that the month is
  // checked first.
  EXPECT_EQ(person_month_days(*conn_, 1, "2025-3").error().message, "月份格式無效，請使用 YYYY-MM");
}

TEST_F(DayRoster, DailyPageKeepsTheTemplateOrder) {
  // The text is compared by its beginning instead of being parsed, because nlohmann::json sorts
  // object keys by default and would hide a wrong order.
  person(1, "A");
  RosterQuery q = on("2025-03-03");
  auto text = workbench_daily_page(*conn_, q);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->rfind(R"({"ok":true,"date":"2025-03-03","period_closed":false,"total":1,"matched_total":1,)"
                        R"("page":1,"page_size":100,"summary":{"expected":0,)",
                        0),
            0u)
      << *text;
}

}  // namespace
}  // namespace veko::attendance_roster
