// The shared day rules: the punch axis, the shift windows, the plan in force
// and the month matrix row.
#include "attendance_roster/day_helpers.h"

#include <gtest/gtest.h>

namespace veko::attendance_roster {
namespace {

// The second argument is the day after the roster day. A punch on that date gets 1440 added, so
// 00:30 becomes 1470, while 08:05 on the day itself is 485. The time 24:00 is rejected.
TEST(DayHelpers, PunchAxis) {
  EXPECT_EQ(punch_axis_minute({"2027-03-03", "00:30"}, "2027-03-03"), 1470);
  EXPECT_EQ(punch_axis_minute({"2027-03-02", "08:05"}, "2027-03-03"), 485);
  EXPECT_FALSE(punch_axis_minute({"2027-03-02", "24:00"}, "2027-03-03"));
  // The punch of 1 March lies outside the two dates and "9:00" lacks its leading zero, so both are
  // skipped. That leaves 01:00 on the next day: 1440 + 60 = 1500.
  EXPECT_EQ(first_punch_on_axis({{"2027-03-01", "23:00"}, {"2027-03-02", "9:00"}, {"2027-03-03", "01:00"}},
                                "2027-03-02", "2027-03-03"),
            1500);
  // The span is the largest minus the smallest minute, whatever the order: 1020 - 540.
  EXPECT_EQ(worked_span({1020, 540, 700}), 480);
  EXPECT_EQ(worked_span({540}), 0);
}

TEST(DayHelpers, ShiftWindows) {
  attendance_workbench::Shift s;
  s.segments = {{540, 1080}};
  s.window = 30;
  EXPECT_TRUE(flexible_window_punches({510, 1170}, s).empty());  // flex 0: no window
  s.flex = 60;
  // The window runs from 540 - 30 = 510 to 1080 + 60 + 30 = 1170, both ends included, and the
  // result comes back sorted.
  EXPECT_EQ(flexible_window_punches({1171, 1170, 509, 510}, s), (std::vector<std::int64_t>{510, 1170}));
  EXPECT_EQ(segment_window_punches({500, 600, 700}, 500, 700, true), (std::vector<std::int64_t>{500, 600, 700}));
  // The last argument decides whether a punch exactly on the end minute belongs to this window.
  EXPECT_EQ(segment_window_punches({500, 600, 700}, 500, 700, false), (std::vector<std::int64_t>{500, 600}));
}

// The end date still belongs to the plan, so the first row covers 1 March and the second takes
// over on the 2nd. The second row sets no end and stays in force; before the first start there is
// no plan.
TEST(DayHelpers, PlanAssignmentInForce) {
  std::vector<attendance_workbench::PlanAssignmentRow> rows(2);
  rows[0].id = 1;
  rows[0].starts_on = "2027-01-01";
  rows[0].ends_on = "2027-03-01";
  rows[1].id = 2;
  rows[1].starts_on = "2027-03-02";
  EXPECT_EQ(plan_assignment_in_force(rows, "2027-03-02")->id, 2);
  EXPECT_EQ(plan_assignment_in_force(rows, "2027-03-01")->id, 1);
  EXPECT_EQ(plan_assignment_in_force(rows, "2026-12-31"), nullptr);
}

TEST(DayHelpers, MonthMatrixRowFillsMissingDays) {
  MonthRecord r;
  r.name = "甲";
  // One cell short of the 31 days asked for, so the last date has to be filled in.
  r.cells.resize(30);
  r.cells[0] = nlohmann::json{{"date", "2027-03-01"}, {"code", "ok"}};
  r.leave_units = 0.125;
  std::map<std::int64_t, MonthRecord> records{{7, r}};
  // The map already holds its own copy for user 7, so this change reaches only user 8.
  r.leave_units = 2.5;
  records[8] = r;
  auto rows = month_matrix_totals({9, 8, 7}, records, "2027-03-01", 31);
  // User 9 has no record and gets no row; the others keep the order of the list passed in, not
  // that of the map.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["user_no"], 8);
  EXPECT_EQ(rows[0]["summary"]["leave_units"], 2.5);
  // Rounded to two decimals with the half going up: 0.125 becomes 0.13.
  EXPECT_EQ(rows[1]["summary"]["leave_units"], 0.13);
  EXPECT_EQ(rows[1]["days"][0]["code"], "ok");
  EXPECT_EQ(rows[1]["days"][30]["date"], "2027-03-31");
  EXPECT_EQ(rows[1]["days"][30]["status"], "非在職／無紀錄");
  EXPECT_EQ(rows[1]["days"].size(), 31u);
}

}  // namespace
}  // namespace veko::attendance_roster
