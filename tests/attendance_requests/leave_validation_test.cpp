// Leave checks before filing: the plan of days and slots, then whether it may
// be filed against closed months, the menstrual limit, rule changes and overlaps.
#include "attendance_requests/leave_validation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_groups/store.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

// Tests a leave request in two stages: validate_leave_request turns the input into a plan of days,
// slots and units, and compute_leave_days then holds that plan against stored data. The fixture
// opens a database for each test and publishes arrangements for user 1; input() builds a request,
// stored() adds an existing one, and refusal_of() runs both stages in order. Times in payloads and
// slots are minutes from midnight of the work date, so 540 to 1080 is 09:00 to 18:00, which less
// the break of 60 leaves 480 working minutes.
constexpr const char* kDayShift =
    R"({"day_type":"work","shifts":[{"name":"日班","segments":[{"start":540,"end":1080}],)"
    R"("breaks":[{"start":720,"end":780}]}],"note":""})";
// The end passes 1440 because the shift runs from 22:00 to 06:00 of the next day and still belongs
// to the date on which it starts.
constexpr const char* kNightShift =
    R"({"day_type":"work","shifts":[{"name":"夜班","segments":[{"start":1320,"end":1800}]}],"note":""})";
constexpr const char* kRest = R"({"day_type":"rest","shifts":[],"note":""})";

class LeaveValidationTest : public ::testing::Test {
 protected:
  // The initialiser of conn calls dir.file(), so dir must stay declared before it; members are
  // destroyed in reverse, so the connection also goes first.
  test::TempDir dir;
  db::Connection conn = std::move(*db::open_database(dir.file("v.db")));

  void SetUp() override {
    // Person ids equal user numbers here, and publish() writes for person 1, so the arrangements
    // below belong to user 1. User 2 exists only to be refused as inactive.
    sql("INSERT INTO users(user_no,name) VALUES(1,'王小明');"
        "INSERT INTO users(user_no,name,employment_status) VALUES(2,'離職','inactive');"
        "INSERT INTO person_identity(id,user_no) VALUES(1,1),(2,2);");
    // The weekend of 2026-03-07/08 is rest, 03-09 is the night shift, 03-02..06 the day shift.
    for (const char* d : {"2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06"}) publish(d, kDayShift);
    publish("2026-03-07", kRest);
    publish("2026-03-08", kRest);
    publish("2026-03-09", kNightShift);
  }
  // ASSERT_TRUE needs a void function and returns only from this helper; the calling test is
  // marked failed but runs on.
  void sql(const std::string& s) {
    auto r = conn.exec_script(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
  void publish(const char* date, const char* payload) {
    ASSERT_TRUE(conn.execute("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                             "VALUES(1,?1,?2,'r',1)",
                             date, payload));
  }
  // The defaults give a full day of sick leave. Arguments are positional, so a case that changes
  // only the type must still pass the empty strings before it.
  LeaveInput input(const char* from, const char* to, const char* kind = "full_day", const char* part = "",
                   const char* start = "", const char* end = "", const char* type = "sick") {
    // The type comes last among the parameters but fourth in LeaveInput, so the order is changed
    // here. The user is fixed at 1.
    return LeaveInput{1, from, to, type, kind, part, start, end};
  }
  // Files a request with its days as the creation would.
  void stored(int id, const char* type, const char* kind, const char* date, int from, int to, double units,
              const char* status = "pending") {
    // Placeholders follow the argument list at the end, where status {6} comes before units {7},
    // the reverse of the parameters. The date fills both ends of the request and its single day
    // row, so a stored request covers one date.
    sql(fmt::format("INSERT INTO attendance_leave_requests(id,user_no,start_date,end_date,leave_type,reason,status,"
                    "requested_by,duration_kind) VALUES({0},1,'{3}','{3}','{1}','r','{6}',1,'{2}');"
                    "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units,slot_start,"
                    "slot_end) VALUES({0},1,'{1}','{3}',{7},{4},{5});",
                    id, type, kind, date, from, to, status, units));
  }
  // Gives the first refusal met, or an empty string when both stages pass. A plan that fails
  // validation never reaches compute_leave_days.
  std::string refusal_of(const LeaveInput& in) {
    auto p = validate_leave_request(conn, in);
    if (!p) return p.error().message;
    auto c = compute_leave_days(conn, in.user_no, in.leave_type, in.duration_kind, *p);
    return c ? "" : c.error().message;
  }
};

// Units are minutes divided by a day of 480, so one hour is 0.125. A half day is split by working
// time: the morning takes 180 minutes up to 12:00, skips the break and needs 60 more, ending at
// 840 (14:00), where the afternoon starts. Without a shift the split falls at 720. On the night
// shift, times after midnight gain 1440, so 01:00 becomes 1500 and 02:00 becomes 1560.
TEST_F(LeaveValidationTest, PlansOfDaysAndSlots) {
  struct Case {
    const char* name;
    LeaveInput in;
    double units;
    std::int64_t minutes, deducted;
    std::size_t work_days, skipped;
    int slot_start, slot_end;
  } cases[] = {
      {"a week with its weekend", input("2026-03-02", "2026-03-08"), 5, 2400, 0, 5, 2, 0, 1440},
      {"weekend only", input("2026-03-07", "2026-03-08"), 0, 0, 0, 0, 2, 0, 1440},
      {"no arrangement is a work day", input("2026-04-01", "2026-04-01"), 1, 480, 0, 1, 0, 0, 1440},
      {"morning around the break", input("2026-03-02", "2026-03-02", "half_day", "am"), 0.5, 240, 0, 1, 0, 540, 840},
      {"afternoon", input("2026-03-02", "2026-03-02", "half_day", "pm"), 0.5, 240, 0, 1, 0, 840, 1080},
      {"afternoon without a shift", input("2026-04-01", "2026-04-01", "half_day", "pm"), 0.5, 240, 0, 1, 0, 720, 1440},
      {"half day on a rest day", input("2026-03-07", "2026-03-07", "half_day", "am"), 0, 0, 0, 0, 1, 0, 720},
      {"hours over the break", input("2026-03-02", "2026-03-02", "hours", "", "12:00", "14:00"), 0.125, 60, 60, 1, 0,
       720, 840},
      {"single-digit hour", input("2026-03-02", "2026-03-02", "hours", "", " 9:05", "10:05"), 0.125, 60, 0, 1, 0, 545,
       605},
      {"overnight across midnight", input("2026-03-09", "2026-03-09", "hours", "", "23:00", "02:00"), 0.375, 180, 0, 1,
       0, 1380, 1560},
      {"overnight next morning", input("2026-03-09", "2026-03-09", "hours", "", "01:00", "03:00"), 0.25, 120, 0, 1, 0,
       1500, 1620},
  };
  for (const auto& c : cases) {
    auto p = validate_leave_request(conn, c.in);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    EXPECT_DOUBLE_EQ(p->total_units, c.units) << c.name;
    EXPECT_EQ(p->total_minutes, c.minutes) << c.name;
    EXPECT_EQ(p->break_deducted_minutes, c.deducted) << c.name;
    EXPECT_EQ(p->work_days, c.work_days) << c.name;
    EXPECT_EQ(p->skipped_holidays, c.skipped) << c.name;
    // Each date of the span is either a work day or skipped, so the two counts must add up to the
    // calendar days.
    EXPECT_EQ(p->calendar_days, c.work_days + c.skipped) << c.name;
    // A plan made only of rest days still lists them, which is why front() can be read for the
    // weekend cases too.
    EXPECT_EQ(p->days.front().slot_start, c.slot_start) << c.name;
    EXPECT_EQ(p->days.front().slot_end, c.slot_end) << c.name;
  }
  // The input had a leading space and a single-digit hour; the plan holds the trimmed form padded
  // to HH:MM.
  auto hours = validate_leave_request(conn, input("2026-03-02", "2026-03-02", "hours", "", " 9:05", "10:05"));
  EXPECT_EQ(hours->start_time, "09:05");
  EXPECT_EQ(hours->end_time, "10:05");
  // 366 dates pass the span check.
  auto year = validate_leave_request(conn, input("2025-01-01", "2026-01-01"));
  ASSERT_TRUE(year) << year.error().message;
  // Both ends count: the 365 days of 2025 plus 2026-01-01. One more day is refused in
  // InputRefusals.
  EXPECT_EQ(year->calendar_days, 366u);
}

TEST_F(LeaveValidationTest, InputRefusals) {
  // These settings feed three cases below: official leave is closed to requests, personal leave
  // has a smallest unit of 480 minutes and so refuses a half day, and the day length of 480 caps a
  // request in hours.
  sql("UPDATE attendance_leave_types SET enabled=0 WHERE code='official';"
      "UPDATE attendance_leave_types SET min_unit_minutes=480,label='整日假' WHERE code='personal';"
      "INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_leave_day_minutes','480');");
  LeaveInput retired = input("2026-03-02", "2026-03-02");
  retired.user_no = 2;
  // Each input is meant to break one rule. 12:00 to 13:00 lies wholly in the break, so no working
  // minute is left. 23:00 to 02:00 fails on a day shift although the same hours pass on the night
  // shift. 08:00 to 18:00 uses a date without an arrangement, so no break is taken off and 600
  // minutes exceed 480.
  struct Case {
    LeaveInput in;
    const char* refusal;
  } cases[] = {
      {input("2026-3-02", "2026-03-02"), "日期格式請使用 YYYY-MM-DD"},
      {input("2026-03-02", "2026-02-30"), "日期格式請使用 YYYY-MM-DD"},
      {input("2026-03-02", "2026-03-01"), "結束日期不可早於開始日期"},
      {input("2025-01-01", "2026-01-02"), "單次請假期間最多 366 天"},
      {input("2026-03-02", "2026-03-02", "full_day", "", "", "", "official"), "請假類別無效或目前沒有開放申請"},
      {input("2026-03-02", "2026-03-02", "full_day", "", "", "", "nope"), "請假類別無效或目前沒有開放申請"},
      {input("2026-03-02", "2026-03-02", "day"), "請選擇整日、半日或時數"},
      {input("2026-03-02", "2026-03-03", "half_day", "am"), "半日或時數請假只能選擇同一天"},
      {input("2026-03-02", "2026-03-02", "half_day", "am", "", "", "personal"), "「整日假」最小請假單位是全日，請改用整日"},
      {retired, "找不到在職人員"},
      {input("2026-03-02", "2026-03-02", "half_day", "noon"), "請選擇上午或下午"},
      {input("2026-03-02", "2026-03-02", "full_day", "am"), "整日請假不需要填寫時段"},
      {input("2026-03-02", "2026-03-02", "full_day", "", "09:00"), "整日請假不需要填寫時段"},
      {input("2026-03-07", "2026-03-07", "hours", "", "09:00", "10:00"), "休息日或非工作日不可申請時數請假"},
      {input("2026-03-02", "2026-03-02", "hours", "", "24:00", "10:00"), "開始時間格式無效"},
      {input("2026-03-02", "2026-03-02", "hours", "", "09:00", "10:60"), "結束時間格式無效"},
      {input("2026-03-02", "2026-03-02", "hours", "", "23:00", "02:00"), "時數請假結束時間須晚於開始時間（非跨夜班別不可跨日）"},
      {input("2026-03-02", "2026-03-02", "hours", "", "12:00", "13:00"), "請假時段未落在當日工作時間內（休息時間不計入請假）"},
      {input("2026-04-01", "2026-04-01", "hours", "", "08:00", "18:00"), "單次時數請假不可超過額度換算工作日"},
  };
  for (const auto& c : cases) {
    auto p = validate_leave_request(conn, c.in);
    // This has to stop the test on an accepted input, because the next line reads the error of p.
    ASSERT_FALSE(p) << c.refusal;
    EXPECT_EQ(p.error().message, c.refusal) << c.in.start_date << " " << c.in.duration_kind;
  }
}

TEST_F(LeaveValidationTest, FilingChecksAgainstTheRestOfTheSystem) {
  // A weekend passes validation with 0 units, as the plan cases show; the refusal comes from
  // compute_leave_days.
  EXPECT_EQ(refusal_of(input("2026-03-07", "2026-03-08")), "所選日期皆為休息日或假日，實際扣 0 天，無須請假");
  EXPECT_EQ(refusal_of(input("2026-03-07", "2026-03-07", "half_day", "am")),
            "所選日期皆為休息日或假日，實際扣 0 天，無須請假");
  sql("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,closed_by) "
      "VALUES('2026-02',1,'closed','{}','x',1);");
  // One date in the closed month is enough to refuse the whole span, even though it ends in an
  // open one.
  EXPECT_EQ(refusal_of(input("2026-02-27", "2026-03-02")), "2026-02 已完成月結並鎖定；請由系統管理者重開後再更正資料");
  EXPECT_EQ(refusal_of(input("2026-03-02", "2026-03-02")), "");

  // Overlaps with pending and approved leave only.
  stored(1, "sick", "half_day", "2026-03-03", 540, 840, 0.5);
  // A rejected request on 03-04 must not block that day, while the approved one on 03-05 must.
  stored(2, "sick", "full_day", "2026-03-04", 0, 1440, 1, "rejected");
  stored(3, "sick", "full_day", "2026-03-05", 0, 1440, 1, "approved");
  // The stored morning ends at 840 and the new afternoon starts at 840; slots that only touch do
  // not overlap.
  EXPECT_EQ(refusal_of(input("2026-03-03", "2026-03-03", "half_day", "pm")), "");
  // 13:00 to 15:00 is 780 to 900, which cuts into the stored 540 to 840.
  EXPECT_EQ(refusal_of(input("2026-03-03", "2026-03-03", "hours", "", "13:00", "15:00")),
            "2026-03-03 已有時段重疊的待覆核或已核准請假");
  EXPECT_EQ(refusal_of(input("2026-03-02", "2026-03-03")), "2026-03-03 已有時段重疊的待覆核或已核准請假");
  EXPECT_EQ(refusal_of(input("2026-03-04", "2026-03-04")), "");
  EXPECT_EQ(refusal_of(input("2026-03-05", "2026-03-05", "half_day", "pm")),
            "2026-03-05 已有時段重疊的待覆核或已核准請假");
}

TEST_F(LeaveValidationTest, MenstrualLeaveIsOneDayAMonth) {
  // The stored 0.5 leaves room for another half day, since 0.5 + 0.5 is exactly the limit of 1; a
  // full day would make 1.5 and is refused. April starts again from zero.
  stored(1, "menstrual", "half_day", "2026-03-02", 540, 840, 0.5);
  EXPECT_EQ(refusal_of(input("2026-03-03", "2026-03-03", "half_day", "am", "", "", "menstrual")), "");
  EXPECT_EQ(refusal_of(input("2026-03-03", "2026-03-03", "full_day", "", "", "", "menstrual")),
            "2026-03 生理假每月上限 1 日（超出部分請改請病假）");
  EXPECT_EQ(refusal_of(input("2026-04-01", "2026-04-01", "full_day", "", "", "", "menstrual")), "");
  // If withdrawn leave counted, this day and the next request would add up to 2 and be refused.
  stored(2, "menstrual", "full_day", "2026-04-01", 0, 1440, 1, "withdrawn");
  EXPECT_EQ(refusal_of(input("2026-04-02", "2026-04-02", "full_day", "", "", "", "menstrual")), "");
}

TEST_F(LeaveValidationTest, AnnualLeaveAcrossAGroupMoveIsRefused) {
  attendance_groups::AttendanceGroup statutory, civil;
  statutory.id = 1;
  statutory.name = "一般";
  statutory.scope_mode = "all";
  statutory.is_default = true;
  // The copy keeps the scope and the default flag, so each snapshot holds one default group for
  // all, and only the identity and the annual rule change.
  civil = statutory;
  civil.id = 2;
  civil.name = "公務";
  civil.annual_rule = "civil";
  // With a leave year that starts in August, March 2026 still belongs to leave year 2025, the year
  // of the balance row below.
  civil.annual_start_month = 8;
  ASSERT_TRUE(conn.execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2025-01-01',?1),"
                           "('2026-03-04',?2)",
                           attendance_groups::attendance_group_to_json({statutory}),
                           attendance_groups::attendance_group_to_json({civil})));
  // Under the civil rule annual leave needs a balance row of its leave year.
  sql("INSERT INTO attendance_leave_balances(user_no,year,leave_type,entitled_days,updated_by,person_id) "
      "VALUES(1,2025,'annual',14,1,1);");
  // The dates 03-02 and 03-03 fall under the first group and the rest under the second. A request
  // that starts on the day of the change lies under one rule and passes.
  EXPECT_EQ(refusal_of(input("2026-03-02", "2026-03-06", "full_day", "", "", "", "annual")),
            "這張特休假單跨越不同的特休規則（2026-03-04 起考勤組不同），請以 2026-03-04 為界拆成兩張假單");
  EXPECT_EQ(refusal_of(input("2026-03-04", "2026-03-06", "full_day", "", "", "", "annual")), "");
}

}  // namespace
}  // namespace veko::requests
