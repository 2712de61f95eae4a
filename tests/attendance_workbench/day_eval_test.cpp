// Person-days evaluated into workbench day records on a database file, with the
// clock fixed at 2025-03-05 12:00 local time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_groups/record.h"
#include "attendance_workbench/day_eval.h"
#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_workbench {
namespace {

// Times are minutes from midnight of the work date. The night shift ends at 1800, which is 1440 +
// 360, or 06:00 on the next day; the third shift has a break from 12:00 to 13:00.
const std::string kDay = R"({"name":"日","segments":[{"start":540,"end":1080}]})";
const std::string kNight = R"({"name":"夜","segments":[{"start":1320,"end":1800}]})";
const std::string kBreakDay = R"({"name":"日休","segments":[{"start":540,"end":1080}],"breaks":[{"start":720,"end":780}]})";

std::string work(const std::string& shift) { return R"({"day_type":"work","shifts":[)" + shift + "]}"; }

// Holds a database with eight people and a fixed clock. Tests add published days, punches and
// requests as rows, then call eval(), which evaluates one person's day in a new context and
// returns it as JSON. Published days name the person id and punches the user number; the two
// differ by 10.
class DayEval : public ::testing::Test {
 protected:
  // The value is in milliseconds: 2025-03-05 04:00 UTC, which is 12:00 at UTC+8.
  DayEval() : clock_(1741147200000), scoped_(clock_) {}

  void SetUp() override {
    auto c = db::open_database(dir_.file("e.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    exec("DELETE FROM attendance_groups; DELETE FROM attendance_group_history; DELETE FROM holiday_dates;");
    for (int u = 1; u <= 8; ++u) {
      exec(fmt::format("INSERT INTO users(user_no,name) VALUES({0},'P{0}')", u));
      exec(fmt::format("INSERT INTO person_identity(id,user_no) VALUES({},{})", u + 10, u));
    }
    // User 2 leaves on 2025-03-01, so a day published for 03-03 falls outside employment.
    exec("UPDATE users SET employment_end='2025-03-01' WHERE user_no=2");
    attendance_groups::AttendanceGroup g;
    g.id = 1;
    g.name = "加班組";
    // Only person 17, user 7, belongs to the group with the after-hours quota, so the other tests'
    // records stay free of it.
    g.include_person_ids = {17};
    g.after_hours_minutes = 60;
    g.after_hours_required = true;
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2024-01-01',?1)",
                               attendance_groups::attendance_group_to_json({g})));
  }

  // ASSERT leaves only this helper when it fails; the calling test carries on with the failure
  // recorded.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }
  std::int64_t publish(int person, const char* date, const std::string& payload) {
    EXPECT_TRUE(conn_->execute("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                               "VALUES(?1,?2,?3,'r',1)",
                               person, date, payload));
    return conn_->last_insert_rowid();
  }
  // The direction defaults to empty, meaning the device did not say whether the punch was in or
  // out.
  void punch(int user, const char* date, const char* time, const char* direction = "") {
    ASSERT_TRUE(conn_->execute("INSERT INTO punches(user_no,date,time,source,direction) VALUES(?1,?2,?3,'device',?4)",
                               user, date, time, direction));
  }

  nlohmann::json eval(std::uint32_t user, const char* date, const char* from = "2025-03-01",
                      const char* to = "2025-03-31") {
    // A new context for each call means that rows added since the last one are seen; a context
    // kept between calls could answer from data it had already loaded.
    EvalContext ctx = new_eval_context(*conn_, *parse_date_with(from, "%Y-%m-%d"), *parse_date_with(to, "%Y-%m-%d"));
    auto r = evaluate_person_day(ctx, user, date);
    EXPECT_TRUE(r) << date << ": " << r.error().message;
    // An error and a day without a record both come back as null, but the error has already failed
    // the test above.
    if (!r || !*r) return nullptr;
    return **r;
  }

  test::FakeClock clock_;
  // Declared after clock_, which it refers to. Members are built in this order and destroyed in
  // reverse, so the clock outlives its use here.
  ScopedClock scoped_;
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

// A shift that crosses midnight must collect its punches from both dates, and the second date must
// not count them again.
TEST_F(DayEval, NightShiftAndTheDayAfterIt) {
  publish(11, "2025-03-03", work(kNight));
  punch(1, "2025-03-03", "21:55:10", "in");
  punch(1, "2025-03-04", "01:00:00");
  punch(1, "2025-03-04", "06:05:00", "out");
  auto r = eval(1, "2025-03-03");
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["engine"], "workbench_v1");
  EXPECT_EQ(r["shift"]["start"], "22:00");
  EXPECT_EQ(r["shift"]["end"], "06:00");
  EXPECT_EQ(r["shift"]["cross_midnight"], true);
  EXPECT_EQ(r["shift"]["segments"], nlohmann::json::array({"22:00-06:00"}));
  EXPECT_EQ(r["status"], "已打卡");
  // Arriving at 21:55 for 22:00 and leaving at 06:05 after 06:00 leaves both fields null, not 0.
  EXPECT_TRUE(r["late_minutes"].is_null());
  EXPECT_TRUE(r["early_minutes"].is_null());
  EXPECT_EQ(r["punch_count"], 3);
  EXPECT_EQ(r["punches"][1]["date"], "2025-03-04");
  EXPECT_EQ(r["punches"][1]["time"], "01:00");
  // The 01:00 punch in the middle of the shift is listed and counted but not used for the shift's
  // in or out.
  EXPECT_EQ(r["punches"][1]["used"], false);
  EXPECT_EQ(r["first"], "21:55");
  EXPECT_EQ(r["last"], "06:05");
  EXPECT_EQ(r["day_kind"], "workday");
  EXPECT_EQ(r["record_mode"], "segment_window");

  // Nothing is arranged on the 4th: the night shift's punches belong to the 3rd.
  auto next = eval(1, "2025-03-04");
  ASSERT_FALSE(next.is_null());
  // The day still gets a record because its neighbour has a shift. With no punches left to it
  // there is nothing to flag, so the 06:05 punch does not make it look like work on an unplanned
  // day.
  EXPECT_EQ(next["day_type"], "unassigned");
  EXPECT_EQ(next["source"], "相鄰新班次核對");
  EXPECT_EQ(next["source_revision"], 0);
  EXPECT_EQ(next["punch_count"], 0);
  EXPECT_EQ(next["status"], "未排班");
  EXPECT_TRUE(next["flags"].empty());
  EXPECT_TRUE(eval(1, "2025-03-10").is_null());  // no arrangement anywhere near
}

TEST_F(DayEval, OutsideEmploymentAndRestDays) {
  publish(12, "2025-03-03", work(kDay));
  auto r = eval(2, "2025-03-03");
  EXPECT_EQ(r["day_type"], "unassigned");
  EXPECT_EQ(r["arrangement"]["note"], "非任職期間");
  // The source keeps its original text with the reason added, even though the published work day
  // itself is set aside.
  EXPECT_EQ(r["source"], "個人日期安排 · 非任職期間");

  publish(13, "2025-03-03", R"({"day_type":"rest"})");
  punch(3, "2025-03-03", "08:00:00", "in");
  // This punch has no direction. The total below works only if it closes the stretch that began at
  // 08:00.
  punch(3, "2025-03-03", "12:00:00");
  punch(3, "2025-03-03", "13:00:00", "in");
  punch(3, "2025-03-03", "17:00:00", "out");
  auto rest = eval(3, "2025-03-03");
  EXPECT_EQ(rest["status"], "休息日");
  EXPECT_EQ(rest["flags"], nlohmann::json::array({"休息日有打卡"}));
  // 08:00-12:00 and 13:00-17:00 make 240 + 240 = 480; taking first to last would give 540. The
  // time is reported although a rest day has no shift and so no pairs.
  EXPECT_EQ(rest["observed_minutes"], 480);
  EXPECT_EQ(rest["first"], "08:00");
  EXPECT_EQ(rest["last"], "17:00");
  EXPECT_TRUE(rest["pairs"].empty());
  EXPECT_TRUE(rest["shift"].is_null());
  EXPECT_EQ(rest["punch_count"], 4);
}

TEST_F(DayEval, AutoShiftChoiceAndConfirmation) {
  const std::string autoday = R"({"day_type":"auto","shifts":[)" + kDay + "," + kNight + "]}";
  const std::int64_t rev = publish(14, "2025-03-03", autoday);
  punch(4, "2025-03-03", "08:55:00", "in");
  punch(4, "2025-03-03", "18:05:00", "out");
  auto r = eval(4, "2025-03-03");
  EXPECT_EQ(r["shift"]["name"], "日");
  // The punches at 08:55 and 18:05 fit only candidate 0, so the day shift is chosen without a
  // confirmation.
  EXPECT_EQ(r["candidates"], nlohmann::json::array({0}));
  EXPECT_EQ(r["status"], "已打卡");
  EXPECT_EQ(r["arrangement"]["shifts"].size(), 2u);

  ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_confirmations(person_id,work_date,source_revision,shift_index,"
                             "reason,created_by) VALUES(14,'2025-03-03',?1,1,'支援夜班',1)",
                             rev));
  auto confirmed = eval(4, "2025-03-03");
  EXPECT_EQ(confirmed["shift"]["name"], "夜");
  // The confirmation decides the shift, while the candidates still report what the punches
  // suggest, so the two can disagree.
  EXPECT_EQ(confirmed["candidates"], nlohmann::json::array({0}));

  // The payload is the same, but the new row has a new id. The confirmation is tied to the old id
  // and no longer applies.
  publish(14, "2025-03-03", autoday);  // a new source revision drops the confirmation
  EXPECT_EQ(eval(4, "2025-03-03")["shift"]["name"], "日");
}

TEST_F(DayEval, RequestsInTheDay) {
  publish(15, "2025-03-03", work(kDay));
  // The first request ends before it starts on the clock, so it runs past midnight: 22:00 to 02:00
  // is 240 minutes. The pending one is counted as a request but adds no approved minutes.
  exec("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,reason,status,requested_by) "
       "VALUES(5,'2025-03-03','22:00','02:00','r','approved',1),(5,'2025-03-03','18:00','19:00','r','pending',1)");
  punch(5, "2025-03-03", "08:50:00", "in");
  // This punch is on the next date and five minutes after the overtime ends, yet it must still
  // count as the day's last.
  punch(5, "2025-03-04", "02:05:00", "out");
  auto ot = eval(5, "2025-03-03");
  EXPECT_EQ(ot["overtime_approved_minutes"], 240);
  EXPECT_EQ(ot["overtime_approved"], 1);
  EXPECT_EQ(ot["overtime_pending"], 1);
  EXPECT_EQ(ot["last"], "02:05");  // inside the overtime window
  // The stay from 08:50 to 02:05 covers the whole approved period, so the overlap is the full 240.
  EXPECT_EQ(ot["overtime_approved_observed_overlap_minutes"], 240);

  publish(16, "2025-03-03", work(kBreakDay));
  exec("INSERT INTO attendance_leave_requests(id,user_no,start_date,end_date,leave_type,reason,status,requested_by,"
       "duration_kind,part) VALUES(1,6,'2025-03-03','2025-03-03','personal','r','approved',1,'half_day','pm');"
       "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date) VALUES(1,6,'personal','2025-03-03');");
  punch(6, "2025-03-03", "08:55:00", "in");
  punch(6, "2025-03-03", "14:00:00", "out");
  auto half = eval(6, "2025-03-03");
  // The shift has 540 - 60 = 480 working minutes, and half of that is 240. Leaving at 14:00
  // therefore counts as a normal out punch and not an early one.
  EXPECT_EQ(half["expected_minutes"], 240);  // 09:00-14:00 less the break
  EXPECT_EQ(half["leave_approved"], 1);
  EXPECT_EQ(half["status"], "已打卡");

  publish(17, "2025-03-03", work(kDay));
  punch(7, "2025-03-03", "08:55:00", "in");
  punch(7, "2025-03-03", "18:40:00", "out");
  auto quota = eval(7, "2025-03-03");
  EXPECT_EQ(quota["after_hours_quota"], 60);
  EXPECT_EQ(quota["after_hours_minutes"], 40);
  // Leaving at 18:40 gives 40 of the 60 minutes. The 20 missing ones are flagged but do not by
  // themselves send the day to review.
  EXPECT_EQ(quota["after_hours_short_minutes"], 20);
  EXPECT_EQ(quota["flags"], nlohmann::json::array({"固定加班未滿 20 分"}));
  EXPECT_EQ(quota["needs_review"], false);
  // Without a quota the field is left out entirely, not set to 0.
  EXPECT_FALSE(ot.contains("after_hours_quota"));
}

TEST_F(DayEval, OfflineControllerMarksOnlyToday) {
  publish(18, "2025-03-05", work(kDay));
  publish(18, "2025-03-04", work(kDay));
  // The failed connection is a current state, so it can only cast doubt on the day still in
  // progress, which the fixed clock makes 2025-03-05.
  exec("INSERT INTO configured_devices(device_key,address,node,name) VALUES('dev-1','127.0.0.1:9000',1,'A');"
       "INSERT INTO event_transport_health(source_device,state) VALUES('dev-1','transport_error');");
  auto today = eval(8, "2025-03-05");
  EXPECT_EQ(today["data_incomplete"], true);
  EXPECT_EQ(today["flags"], nlohmann::json::array({"考勤卡機離線，打卡資料可能尚未收齊"}));
  // The device is still offline for this call; only the date differs.
  auto yesterday = eval(8, "2025-03-04");
  EXPECT_EQ(yesterday["data_incomplete"], false);
}

// The summary form is the full record without the arrangement, pairs,
// candidates and shift layout: every other field is the same.
TEST_F(DayEval, SummaryRowsLeaveOutOnlyTheLayout) {
  publish(11, "2025-03-03", work(kNight));
  publish(13, "2025-03-03", R"({"day_type":"rest"})");
  publish(17, "2025-03-03", work(kBreakDay));
  punch(1, "2025-03-03", "21:55:10", "in");
  punch(1, "2025-03-04", "06:05:00", "out");
  punch(3, "2025-03-03", "08:00:00", "in");
  punch(7, "2025-03-03", "09:10:00");
  punch(7, "2025-03-03", "18:20:00");
  // The four days cover different record shapes: a night shift, the unarranged day after it, a
  // rest day, and a day shift with a break and a late arrival.
  const std::pair<std::uint32_t, const char*> days[] = {{1, "2025-03-03"}, {1, "2025-03-04"}, {3, "2025-03-03"},
                                                        {7, "2025-03-03"}};
  for (const auto& [user, date] : days) {
    nlohmann::json full = eval(user, date);
    // The summary flag belongs to the context, so it is set on a separate one before evaluating,
    // while the full record comes from eval().
    EvalContext ctx = new_eval_context(*conn_, *parse_date_with("2025-03-01", "%Y-%m-%d"),
                                       *parse_date_with("2025-03-31", "%Y-%m-%d"));
    ctx.summary_rows = true;
    auto summary = evaluate_person_day(ctx, user, date);
    ASSERT_TRUE(summary && *summary) << date;
    ASSERT_FALSE(full.is_null()) << date;
    for (const char* key : {"arrangement", "pairs", "candidates"}) full.erase(key);
    // Rest days and unarranged days have a null shift, which has no keys to erase.
    if (full["shift"].is_object()) {
      full["shift"].erase("segments");
      full["shift"].erase("rules");
    }
    // Comparing whole objects catches a field missing from the summary as well as one that should
    // have been left out. A new layout field therefore has to be added to the erased keys above.
    EXPECT_EQ(**summary, full) << user << " " << date;
  }
}

}  // namespace
}  // namespace veko::attendance_workbench
