// Overtime placement and merging, the overtime window end, leave intervals and
// the leave label.
#include <gtest/gtest.h>

#include "attendance_workbench/day_requests.h"

namespace veko::attendance_workbench {
namespace {

// Breaks use the same minute scale as segments, counted from midnight of the shift's day. The
// window is not set here and keeps the default of Shift.
Shift shift(std::vector<Span> segments, std::vector<Span> breaks = {}, std::int64_t flex = 0) {
  Shift s;
  s.name = "S";
  s.segments = std::move(segments);
  s.breaks = std::move(breaks);
  s.flex = flex;
  return s;
}

// An end before its start rolls over midnight: 22:00-02:00 becomes 1320 to 120 + 1440 = 1560. A
// request is moved a day later when that brings it nearer to the shift: 06:00-08:00 is 360-480,
// 840 before the night shift, but at 1800-1920 it touches the shift's end. 19:00-21:00 is only 60
// before the start, so it stays.
TEST(DayRequests, OvertimePlacement) {
  const Shift day = shift({{540, 1080}}), night = shift({{1320, 1800}});
  struct Case {
    const char* name;
    std::vector<Shift> shifts;
    std::vector<OvertimeRequestRow> rows;
    // The intervals hold one span per request and are not merged; approved holds merged spans of
    // approved requests only. Seconds are dropped, so 19:00:30 becomes 1140 and joins the span
    // that ends there.
    std::vector<Span> intervals, approved;
    int pending;
  } cases[] = {
      {"past midnight", {day}, {{"approved", "22:00", "02:00"}}, {{1320, 1560}}, {{1320, 1560}}, 0},
      {"next morning beside a night shift", {night}, {{"approved", "06:00", "08:00"}}, {{1800, 1920}}, {{1800, 1920}}, 0},
      {"evening beside a night shift stays", {night}, {{"approved", "19:00", "21:00"}}, {{1140, 1260}}, {{1140, 1260}}, 0},
      {"adjacent approved merge", {day}, {{"approved", "18:00", "19:00"}, {"approved", "19:00:30", "20:00"}},
       {{1080, 1140}, {1140, 1200}}, {{1080, 1200}}, 0},
      {"pending is placed, not approved", {day}, {{"pending", "18:00", "20:00"}}, {{1080, 1200}}, {}, 1},
      {"no shifts", {}, {{"approved", "10:00", "12:00"}}, {{600, 720}}, {{600, 720}}, 0},
  };
  for (const auto& c : cases) {
    auto p = place_overtime(c.rows, shift_span(c.shifts));
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    EXPECT_EQ(p->intervals, c.intervals) << c.name;
    EXPECT_EQ(p->approved, c.approved) << c.name;
    EXPECT_EQ(p->pending, c.pending) << c.name;
  }
  // An unreadable time refuses the placement with an error instead of skipping the row, and start
  // and end have separate messages.
  auto bad = place_overtime({{"approved", "25:00", "02:00"}}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "加班開始時間格式無效");
  bad = place_overtime({{"approved", "18:00", "1800"}}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "加班結束時間格式無效");
  EXPECT_EQ(merged_minutes({{1080, 1200}, {1320, 1380}}), 180);
}

// The window ends 60 minutes after the last overtime end. For a day shift it is held at the cutoff
// on the next day: 03:59 is 239 + 1440 = 1679, above 1620, while 01:00 is 1500 and cuts it.
TEST(DayRequests, OvertimeWindowEnd) {
  const auto day = shift_span({shift({{540, 1080}})}), night = shift_span({shift({{1320, 1800}})});
  auto placed = place_overtime({{"pending", "22:00", "02:00"}}, day).value();
  EXPECT_EQ(overtime_window_end(day, placed, "03:59"), 1620);  // 02:00 + 60, below the cutoff limit
  EXPECT_EQ(overtime_window_end(day, placed, "01:00"), 1500);  // held at the day cutoff
  EXPECT_EQ(overtime_window_end(day, placed, "bad"), 1620);    // 1740 when the cutoff does not read
  // Moved to 1800-1920 beside the night shift, so the end is 1920 + 60 = 1980, beyond the 1679
  // that would hold a day shift.
  auto morning = place_overtime({{"approved", "06:00", "08:00"}}, night).value();
  EXPECT_EQ(overtime_window_end(night, morning, "03:59"), 1980);  // night: not held at the cutoff
  // 06:00-23:00 already overlaps the night shift on its own date (360-1380), so it is not moved:
  // 1380 + 60 = 1440. Moved by a day it would have given 2880.
  auto long_day = place_overtime({{"approved", "06:00", "23:00"}}, night).value();
  EXPECT_EQ(overtime_window_end(night, long_day, "03:59"), 1440);
  // Without a shift span or without any placed overtime there is no window end, not a zero.
  EXPECT_EQ(overtime_window_end(std::nullopt, placed, "03:59"), std::nullopt);
  EXPECT_EQ(overtime_window_end(day, PlacedOvertime{}, "03:59"), std::nullopt);
}

// Full-day leave spans two days so that it also covers a shift running past midnight. Halves split
// working time, not clock time: the office day has 540 - 60 = 480 minutes, so the morning takes
// 540-720 and, after the break, 780-840, which makes 240. For the night shift, hours that end at
// or before its start at 1320 are moved a day on, 60-120 becoming 1500-1560; hours that overlap
// the shift stay.
TEST(DayRequests, LeaveIntervalsAndLabel) {
  const Shift office = shift({{540, 1080}}, {{720, 780}});
  const Shift night = shift({{1320, 1800}});
  struct Case {
    const char* name;
    LeaveSlot slot;
    Shift shift;
    std::vector<Span> intervals;
  } cases[] = {
      {"full day", {0, 0, "full_day", "", false}, office, {{0, 2880}}},
      {"afternoon half", {0, 0, "half_day", "pm", false}, office, {{840, 1080}}},
      {"morning half", {0, 0, "half_day", "am", false}, office, {{540, 720}, {780, 840}}},
      {"hours", {600, 660, "hours", "", false}, office, {{600, 660}}},
      {"hours of the night shift's morning", {60, 120, "hours", "", false}, night, {{1500, 1560}}},
      {"hours ending by the night shift's start", {1200, 1320, "hours", "", false}, night, {{2640, 2760}}},
      {"hours inside the night shift", {1380, 1439, "hours", "", false}, night, {{1380, 1439}}},
  };
  for (const auto& c : cases) EXPECT_EQ(leave_intervals(c.slot, {c.shift}), c.intervals) << c.name;

  // One slot without the last flag is enough to change the label from 公出 to the general 請假.
  EXPECT_EQ(leave_label({{0, 0, "full_day", "", true}, {0, 0, "hours", "", true}}), "公出");
  EXPECT_EQ(leave_label({{0, 0, "full_day", "", true}, {0, 0, "hours", "", false}}), "請假");
}

}  // namespace
}  // namespace veko::attendance_workbench
