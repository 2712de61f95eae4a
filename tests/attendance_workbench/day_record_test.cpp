// The day status rule, the day kind, the review marks and the minute texts of
// the workbench day record.
#include <gtest/gtest.h>

#include "attendance_workbench/day_record.h"
#include "clock/datetime_text.h"

namespace veko::attendance_workbench {
namespace {

// The cases fix which status wins when several apply. A missing in card outranks a missing out
// card even when the out is listed first; an unpunched segment beside approved leave reads as
// partial leave, not as partly unpunched; a finished segment beside leave still counts as done.
// Full leave shows the leave's own label, unless the flag for a punch inside the leave is present.
TEST(DayRecord, StatusRule) {
  struct Case {
    const char* name;
    // Filled by position, so the order must match DayStatusInputs. The two neighbouring bools
    // could be swapped and still compile; only the expected texts would show it.
    DayStatusInputs in;
    const char* status;
  } cases[] = {
      {"unassigned", {"unassigned", {}, false, 0, false, false, {"未排班有打卡"}, ""}, "未排班"},
      {"rest day", {"rest_day", {}, false, 0, false, false, {}, ""}, "休息日"},
      {"holiday", {"holiday", {}, false, 0, false, false, {}, ""}, "休息日"},
      {"unresolved auto, no flags", {"auto", {}, false, 0, false, false, {}, ""}, "尚未上班"},
      {"unresolved auto with flags", {"auto", {}, false, 0, false, false, {"x"}, ""}, "班別待確認"},
      {"unresolved auto on full-day leave", {"auto", {}, false, 0, true, true, {}, "特休"}, "特休"},
      {"covered by leave with a punch", {"work", {"已核准請假"}, true, 0, false, true, {"請假區間有打卡"}, "事假"},
       "請假日有打卡"},
      {"covered by leave", {"work", {"已核准請假"}, true, 0, false, true, {}, "事假"}, "事假"},
      {"in progress", {"work", {"已完成", "出勤中"}, true, 480, false, false, {}, ""}, "進行中"},
      {"no in card yet", {"work", {"尚無上班卡"}, true, 480, false, false, {}, ""}, "進行中"},
      {"not started", {"work", {"尚未上班", "已核准請假"}, true, 480, false, true, {}, ""}, "尚未上班"},
      {"all missing", {"work", {"未打卡", "未打卡"}, true, 480, false, false, {}, ""}, "未打卡"},
      {"missing beside leave", {"work", {"已核准請假", "未打卡"}, true, 240, false, true, {}, ""}, "部分請假"},
      {"half missing", {"work", {"已完成", "未打卡"}, true, 480, false, false, {}, ""}, "部分未打卡"},
      {"missing in", {"work", {"缺下班卡", "缺上班卡"}, true, 480, false, false, {}, ""}, "缺上班卡"},
      {"missing out", {"work", {"已完成", "缺下班卡"}, true, 480, false, false, {}, ""}, "缺下班卡"},
      {"done", {"work", {"已完成", "已核准請假"}, true, 240, false, true, {}, ""}, "已打卡"},
  };
  for (const auto& c : cases) EXPECT_EQ(day_status(c.in), c.status) << c.name;
}

TEST(DayRecord, KindMarksAndMinutes) {
  // The day's own type wins here over both the calendar's "workday" and the true flag.
  EXPECT_EQ(day_kind("regular_off", "workday", true), "regular_off");
  EXPECT_EQ(day_kind("work", "holiday", false), "holiday");
  EXPECT_EQ(day_kind("work", "shift", true), "workday");  // the calendar row decides first
  // Without a calendar row the last argument decides: true gives a holiday, false a workday.
  EXPECT_EQ(day_kind("auto", std::nullopt, true), "holiday");
  EXPECT_EQ(day_kind("work", std::nullopt, false), "workday");

  // The mark for fixed overtime under 20 minutes is information only and raises no review in
  // either function, while a missing in card raises it in both.
  EXPECT_FALSE(segment_review({"固定加班未滿 20 分"}));
  EXPECT_FALSE(needs_review({"固定加班未滿 20 分"}));
  EXPECT_TRUE(segment_review({"缺上班卡"}));
  EXPECT_TRUE(needs_review({"缺上班卡"}));
  EXPECT_FALSE(needs_review({}));

  // Minutes outside 0..1439 must be split by rounding down, not toward zero. -30 belongs to day -1
  // at 1440 - 30 = 1410, which is 23:30 on 28 February; rounding toward zero would leave it on 1
  // March. 1500 is one day plus 60, so 01:00 on the 2nd, and 2879 is the last minute of that day.
  // -1440 is exactly the previous midnight and must not slip a further day back.
  struct Case {
    std::int64_t minute;
    const char* time;
    const char* date;
  } cases[] = {{1500, "01:00", "2025-03-02"}, {360, "06:00", "2025-03-01"}, {-30, "23:30", "2025-02-28"},
               {1440, "00:00", "2025-03-02"}, {2879, "23:59", "2025-03-02"}, {-1440, "00:00", "2025-02-28"}};
  // The start is the first of a month, so a negative minute also has to cross a month boundary.
  const NaiveDate day = *parse_date_with("2025-03-01", "%Y-%m-%d");
  for (const auto& c : cases) {
    EXPECT_EQ(minute_text(c.minute), c.time) << c.minute;
    EXPECT_EQ(write_date(*minute_date(day, c.minute)), c.date) << c.minute;
  }
}

}  // namespace
}  // namespace veko::attendance_workbench
