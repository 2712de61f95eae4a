// Annual-leave rules by attendance group, leave years, the civil day scale and
// the refusal of a leave that spans a change of rule.
#include "attendance_requests/annual_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_groups/store.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

using attendance_groups::AttendanceGroup;
using attendance_groups::GroupList;

// Checks which annual-leave rule holds for a person on a date and how a leave's units are charged
// to leave years. Tests write history rows, each a JSON snapshot of one group that covers
// everybody, and then ask for the rule of a date or for the units of a whole leave. Both questions
// read the database when asked, so the rows must be in place first. Year windows, labels and the
// civil day scale are checked at the end as plain functions, without a database.
AttendanceGroup everyone(std::int64_t id, std::string rule, int month = 1) {
  AttendanceGroup g;
  g.id = id;
  g.name = fmt::format("G{}", id);
  g.scope_mode = "all";
  g.is_default = true;
  g.annual_rule = std::move(rule);
  g.annual_start_month = month;
  return g;
}

class AnnualRulesTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Declared after dir because members are destroyed in reverse order: the connection closes
  // before the directory that holds its file goes away.
  db::Connection conn = std::move(*db::open_database(dir.file("a.db")));

  void SetUp() override {
    ASSERT_TRUE(conn.exec_script("INSERT INTO users(user_no,name) VALUES(1,'王小明');"
                                 "INSERT INTO person_identity(id,user_no) VALUES(1,1);"));
  }
  // The row applies from its date until the next row's date, so a test builds a change of rule by
  // adding a later row.
  void history(const char* from, const AttendanceGroup& g) {
    ASSERT_TRUE(conn.execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES(?1,?2)", from,
                             attendance_groups::attendance_group_to_json(GroupList{g})));
  }
  Result<AnnualSpan> span(std::vector<std::pair<std::string, double>> days) {
    return check_annual_leave_rule_span(conn, 1, days);
  }
  // Builds the context anew on each call, so a test may change history or employment dates between
  // two calls. A failed lookup is recorded and gives the default rule, which lets the test run on.
  AnnualRule on(const char* date) {
    auto c = annual_rule_context(conn);
    EXPECT_TRUE(c);
    auto r = annual_rule_on(*c, conn, 1, date);
    EXPECT_TRUE(r) << date;
    return r ? *r : AnnualRule{};
  }
};

TEST_F(AnnualRulesTest, WithoutSpecialRulesUnitsGoByCalendarYear) {
  history("2024-01-01", everyone(1, ""));
  // The leave crosses New Year: 1 unit falls in 2025 and 0.5 in 2026. The day with 0 units adds
  // nothing to 2026.
  auto s = span({{"2025-12-31", 1}, {"2026-01-01", 0.5}, {"2026-01-03", 0}});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->rule, AnnualRule{});
  EXPECT_EQ(s->units_by_year, (std::map<int, double>{{2025, 1}, {2026, 0.5}}));
}

TEST_F(AnnualRulesTest, ACivilYearSplitsTheLeaveAtItsStartMonth) {
  history("2024-01-01", everyone(1, "civil", 8));
  // With a year that starts in August, 30 and 31 July 2025 still belong to leave year 2024, while
  // 1 and 2 August open 2025. Each year therefore gets 2 units.
  auto s = span({{"2025-07-30", 1}, {"2025-07-31", 1}, {"2025-08-01", 1}, {"2025-08-02", 1}});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->rule, (AnnualRule{AnnualKind::civil, 8}));
  EXPECT_EQ(s->units_by_year, (std::map<int, double>{{2024, 2}, {2025, 2}}));
  auto c = annual_rule_context(conn);
  ASSERT_TRUE(c);
  EXPECT_EQ(annual_rule_for_year(*c, conn, 1, 2025).value(), (AnnualRule{AnnualKind::civil, 8}));
  // Nobody without an active identity has a special rule.
  EXPECT_EQ(annual_rule_on(*c, conn, 2, "2025-08-01").value(), AnnualRule{});
}

TEST_F(AnnualRulesTest, AChangeOfRuleInsideOneLeaveIsRefusedAtTheFirstNewDate) {
  history("2024-01-01", everyone(1, ""));
  history("2025-08-01", everyone(2, "civil", 8));
  // Only the start month differs from the row before, and that alone counts as a change of rule.
  history("2025-09-01", everyone(3, "civil", 9));
  history("2025-10-01", everyone(4, "none"));
  struct Case {
    std::vector<std::pair<std::string, double>> days;
    const char* first_new;
  } cases[] = {
      {{{"2025-07-31", 1}, {"2025-08-01", 1}}, "2025-08-01"},
      {{{"2025-08-29", 1}, {"2025-08-30", 0}, {"2025-09-01", 1}}, "2025-09-01"},
      {{{"2025-09-30", 1}, {"2025-10-01", 1}}, "2025-10-01"},
  };
  // The date reported is the first one under the new rule. In the second case the zero-unit day
  // 2025-08-30 is still under the August rule, so the split is named at 2025-09-01.
  for (const auto& c : cases) {
    auto s = span(c.days);
    ASSERT_FALSE(s) << c.first_new;
    EXPECT_EQ(s.error().message, fmt::format("這張特休假單跨越不同的特休規則（{0} 起考勤組不同），請以 {0} 為界拆成兩張假單",
                                             c.first_new));
  }
  // Both days lie between the rows of 1 August and 1 September, so one rule covers them and the
  // leave is accepted.
  auto within = span({{"2025-08-04", 1}, {"2025-08-05", 1}});
  ASSERT_TRUE(within);
  EXPECT_EQ(within->units_by_year, (std::map<int, double>{{2025, 2}}));
  EXPECT_EQ(on("2025-10-02").kind, AnnualKind::none);
}

TEST_F(AnnualRulesTest, DatesOutsideHistoryAndEmploymentTakeTheNearestRule) {
  history("2025-01-01", everyone(1, "none"));
  history("2025-03-01", everyone(2, "civil", 0));   // month 0 reads as January
  history("2025-06-01", everyone(3, "civil", 14));  // 12 or more reads as December
  EXPECT_EQ(on("2024-06-01").kind, AnnualKind::none) << "before the first row";
  ASSERT_TRUE(conn.exec_script("UPDATE users SET employment_start='2025-03-01' WHERE user_no=1"));
  // A date before hiring is read as the hire date: 2025-01-15 becomes 2025-03-01 and takes the
  // second row, not the first row's "none".
  EXPECT_EQ(on("2025-01-15"), (AnnualRule{AnnualKind::civil, 1})) << "before the hire date";
  EXPECT_EQ(on("2025-06-02"), (AnnualRule{AnnualKind::civil, 12}));
  ASSERT_TRUE(conn.exec_script("UPDATE users SET employment_end='2025-05-31' WHERE user_no=1"));
  // A date after the last day of employment is read as that last day: 2025-07-01 becomes
  // 2025-05-31, which still has the second row and not the December one.
  EXPECT_EQ(on("2025-07-01"), (AnnualRule{AnnualKind::civil, 1})) << "after the leave date";
}

TEST_F(AnnualRulesTest, AnnualLeaveMode) {
  EXPECT_EQ(annual_leave_mode(conn).value(), "calendar");
  // The stored text must match exactly; a capital letter or a trailing space gives the calendar
  // mode.
  for (auto [stored, mode] : {std::pair{"anniversary", "anniversary"}, {"Anniversary", "calendar"},
                              {"anniversary ", "calendar"}, {"calendar", "calendar"}}) {
    ASSERT_TRUE(conn.execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_annual_leave_mode',?1)",
                             std::string_view(stored)));
    EXPECT_EQ(annual_leave_mode(conn).value(), mode) << stored;
  }
}

TEST(LeaveYears, WindowsLabelsAndTheCivilScale) {
  // A window ends on the day before the next start month, so the year from March 2027 ends on 29
  // February 2028. The statutory and none kinds ignore the month, and a civil year that starts in
  // January is labelled as a plain year.
  struct Year {
    AnnualKind kind;
    int month, year;
    const char *first, *last, *label;
  } years[] = {
      {AnnualKind::civil, 8, 2025, "2025-08-01", "2026-07-31", "2025 學年度（2025/08/01～2026/07/31）"},
      {AnnualKind::civil, 3, 2027, "2027-03-01", "2028-02-29", "2027 學年度（2027/03/01～2028/02/29）"},
      {AnnualKind::civil, 1, 2025, "2025-01-01", "2025-12-31", "2025 年"},
      {AnnualKind::statutory, 8, 2025, "2025-01-01", "2025-12-31", "2025 年"},
      {AnnualKind::none, 8, 2025, "2025-01-01", "2025-12-31", "2025 年"},
  };
  for (const auto& y : years) {
    EXPECT_EQ(leave_year_window(y.kind, y.month, y.year), (std::pair<std::string, std::string>{y.first, y.last}))
        << y.label;
    EXPECT_EQ(leave_year_label(y.kind, y.month, y.year), y.label);
  }
  EXPECT_EQ(leave_year_of(AnnualKind::civil, 8, *parse_ymd("2025-07-31")), 2024);
  EXPECT_EQ(leave_year_of(AnnualKind::civil, 8, *parse_ymd("2025-08-01")), 2025);
  EXPECT_EQ(leave_year_of(AnnualKind::statutory, 8, *parse_ymd("2025-07-31")), 2025);

  // The days follow the full years of service reached on the first day of the leave year. At
  // 2025-08-01 a hire date of 2024-08-01 has one year and gives 7 days, while 2024-08-02 is one
  // day short and gives 0. The scale stops at 30. An unreadable hire date or a month of 13 gives
  // 0.
  struct Civil {
    const char* hire;
    int month, year;
    double days;
  } civil[] = {
      {"2020-08-01", 8, 2025, 14}, {"2025-08-02", 8, 2025, 0}, {"2025-08-01", 8, 2025, 0},
      {"2024-08-01", 8, 2025, 7},  {"2024-08-02", 8, 2025, 0}, {"2019-08-01", 8, 2025, 21},
      {"2012-08-01", 8, 2025, 28}, {"2011-08-01", 8, 2025, 30}, {"1900-01-01", 8, 2025, 30},
      {"2020-02-29", 3, 2025, 14},  // anniversaries on 28 February: five years by 2025-03-01
      {"2024-02-29", 2, 2025, 0},   // 2025-02-28 is after 2025-02-01
      {"abc", 8, 2025, 0},         {"2020-08-01", 13, 2025, 0},
  };
  for (const auto& c : civil) EXPECT_EQ(civil_annual_days(c.hire, c.month, c.year), c.days) << c.hire;
}

}  // namespace
}  // namespace veko::requests
