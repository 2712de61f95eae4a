// Scheduling reminders: a table of planned weeks around 2027-03-01 (a Monday,
// and the start of a 2- and 4-week period from 2026-01-05), and who is left
// without reminders.
#include "attendance_compliance/schedule_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_compliance {
namespace {

using attendance_workbench::Arrangement;
using attendance_workbench::Shift;

// Offset in days from 2027-03-01 -> the day, none for no day.
using Plan = std::function<std::optional<Arrangement>(int)>;

// Times are minutes from the midnight that starts the day, and `end` may pass 1440: work(1020,
// 1500) runs from 17:00 to 01:00 of the next day.
Arrangement work(std::int64_t start, std::int64_t end, std::string type = "work") {
  Shift s;
  s.name = "班";
  s.segments = {{start, end}};
  return Arrangement{std::move(type), {s}, ""};
}
Arrangement kind(const char* type) { return Arrangement{type, {}, ""}; }

// Work days on `from..to` (offsets), of `minutes` from 09:00; regular days off elsewhere.
Plan block(int from, int to, std::int64_t minutes = 480) {
  // The bounds are captured by value because the returned plan outlives this call.
  return [=](int i) { return i >= from && i <= to ? work(540, 540 + minutes) : kind("regular_off"); };
}

// `first` and `last` are the range asked for. The plan itself is also asked about days outside it,
// so it must answer for offsets below `first` and above `last`.
struct Case {
  const char* name;
  std::string scheme;
  std::int64_t max_days;
  int first, last;  // offsets
  Plan plan;
  std::string kind;
  std::vector<std::pair<std::string, std::string>> expected;  // date, message of that kind
};

// Widens the asked range with compliance_window, lays out one entry per day of the wider range,
// then lets compliance_warnings report on `f..l`. Only `from` is passed along with the days, so
// entry n must be the day n days after `from`; a skipped day would shift the rest. A day without a
// plan has to be pushed as an empty optional.
std::vector<ComplianceWarning> run(const LabourRuleSettings& s, int first, int last, const Plan& plan) {
  const NaiveDate base = *parse_ymd("2027-03-01");
  const NaiveDate f = *date_plus_days(base, first), l = *date_plus_days(base, last);
  const auto [from, to] = compliance_window(s, f, l);
  std::vector<std::optional<Arrangement>> days;
  for (auto n = from.days; n <= to.days; ++n) days.push_back(plan(static_cast<int>(n - base.days)));
  return compliance_warnings(s, from, days, f, l);
}

TEST(ScheduleCompliance, Reminders) {
  // Day 1 ends at 1320 (22:00) and day 2 starts at 420 (07:00), so the rest is 1440 - 1320 + 420 =
  // 540 minutes, or 9 hours.
  const Plan rest_gap = [](int i) {
    return i == 1 ? work(840, 1320) : i == 2 ? work(420, 900) : kind("regular_off");
  };
  // Day 1 ends at 1500, which is 01:00 on day 2, while day 2 starts at 00:00: the two overlap by
  // an hour.
  const Plan overlap = [](int i) {
    return i == 1 ? work(1020, 1500) : i == 2 ? work(0, 480) : kind("regular_off");
  };
  // Same times as `overlap`, with only the type of day 2 changed, so a missing reminder can come
  // only from the "auto" type.
  const Plan auto_today = [](int i) {
    return i == 1 ? work(1020, 1500) : i == 2 ? work(0, 480, "auto") : kind("regular_off");
  };
  // Negative offsets are handled first because % keeps the sign in C++: -1 % 7 is -1, which would
  // fall through to a work day and lengthen the run before the week.
  const Plan weekend_rest = [](int i) {
    return i < 0 ? kind("regular_off") : i % 7 >= 5 ? kind("rest_day") : work(540, 1020);
  };
  // Four days of 480 minutes and a Friday of 481 make 2401, one over the 2400 of forty hours. The
  // message still shows 40.0 because of rounding.
  const Plan week = [](int i) { return i >= 0 && i <= 4 ? work(540, i == 4 ? 1021 : 1020) : kind("regular_off"); };
  // Each assigned day has 600 minutes, so the 13 assigned days of two weeks give the expected 130
  // hours.
  const Plan one_unassigned = [](int i) { return i == 4 ? kind("unassigned") : work(540, 1140); };
  const Plan all_work = [](int) { return work(540, 1140); };
  const std::vector<Case> cases = {
      {"seven and eight days in a row", "none", 6, 0, 7, block(0, 7), "consecutive",
       {{"2027-03-07", "連續上班第 7 天，超過設定的 6 天"}, {"2027-03-08", "連續上班第 8 天，超過設定的 6 天"}}},
      {"the consecutive check off", "none", 0, 0, 7, block(0, 7), "consecutive", {}},
      {"twelve hours is no daily maximum", "none", 6, 2, 2, block(2, 2, 720), "daily_max", {}},
      {"one minute over twelve hours", "none", 6, 2, 2, block(2, 2, 721), "daily_max",
       {{"2027-03-03", "單日排班 12.0 小時，超過含加班 12 小時上限"}}},
      {"nine hours under normal hours", "none", 6, 2, 2, block(2, 2, 540), "normal_daily",
       {{"2027-03-03", "一般工時單日正常上限 8 小時，排定 9 小時（超出算加班）"}}},
      {"nine hours under two weeks", "2w", 6, 2, 2, block(2, 2, 540), "variable_daily", {}},
      {"ten and a half hours under two weeks", "2w", 6, 2, 2, block(2, 2, 630), "variable_daily",
       {{"2027-03-03", "2 週變形單日正常工時上限 10 小時，排定 10.5 小時（超出算加班）"}}},
      {"nine hours of rest", "none", 6, 2, 2, rest_gap, "rest_gap",
       {{"2027-03-03", "與前一天班次只間隔 9 小時，少於 11 小時"}}},
      {"shifts that overlap", "none", 6, 2, 2, overlap, "rest_gap",
       {{"2027-03-03", "與前一天班次時間重疊或無間隔（少於 11 小時）"}}},
      {"an auto day is not compared", "none", 6, 2, 2, auto_today, "rest_gap", {}},
      {"rest days but no regular day off", "none", 6, 0, 6, weekend_rest, "seven_one",
       {{"2027-03-07", "七休一：03/01～03/07 有排休但沒有標成「例假」（例假影響加班費計算）"}}},
      {"no seven-one under four weeks", "4w", 6, 0, 6, weekend_rest, "seven_one", {}},
      {"a week of exactly forty hours", "none", 6, 0, 6, block(0, 4), "normal_week", {}},
      {"one minute over forty hours, dated on the last work day", "none", 6, 0, 6, week, "normal_week",
       {{"2027-03-05", "一般工時 03/01～03/07 單週排定 40.0 小時，超過每週 40 小時上限"}}},
      {"an unassigned day: total checked, days off not", "2w", 6, 0, 13, one_unassigned, "variable_off", {}},
      {"an unassigned day still has its total", "2w", 6, 0, 13, one_unassigned, "variable_total",
       {{"2027-03-14", "2 週變形 03/01～03/14 排定 130 小時，超過正常工時 80 小時（超出算加班）"}}},
      {"a complete period without days off", "2w", 6, 0, 13, all_work, "variable_off",
       {{"2027-03-14", "2 週變形 03/01～03/14 例假＋休息日只有 0 天，至少要 4 天"}}},
      {"four weeks: each half needs two regular days off", "4w", 6, 0, 27, all_work, "variable_off",
       {{"2027-03-14", "4 週變形 03/01～03/14 例假只有 0 天，每 2 週至少 2 天"},
        {"2027-03-28", "4 週變形 03/01～03/28 例假＋休息日只有 0 天，至少要 8 天"},
        {"2027-03-28", "4 週變形 03/15～03/28 例假只有 0 天，每 2 週至少 2 天"}}},
  };
  for (const Case& c : cases) {
    LabourRuleSettings s;
    s.variable_hours = c.scheme;
    s.max_consecutive_days = c.max_days;
    std::vector<std::pair<std::string, std::string>> got;
    // A plan may break several rules at once, as a day of 721 minutes is also over the normal 8
    // hours. Only the kind under test is kept; its order still counts, since the lists are
    // compared as vectors.
    for (const auto& w : run(s, c.first, c.last, c.plan))
      if (w.kind == c.kind) got.emplace_back(w.date, w.message);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ScheduleCompliance, RemindersOfOneDateAreMergedAndKeptInRange) {
  LabourRuleSettings s;
  // Days of 800 minutes (13 h 20 min) surround the single day asked for, so the days loaded around
  // it have reminders of their own, which must not come out.
  for (const auto& w : run(s, 3, 3, block(-20, 20, 800))) {
    EXPECT_EQ(w.date, "2027-03-04");
  }
  auto all = run(s, 3, 3, block(-20, 20, 800));
  EXPECT_FALSE(all.empty());
  // std::unique returns end() when no two neighbouring elements are equal.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

TEST(ScheduleCompliance, PeopleLeftWithoutReminders) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("c.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  const NaiveDate f = *parse_ymd("2027-03-01"), l = *parse_ymd("2027-03-31");
  auto ctx = attendance_workbench::new_eval_context(*conn, f, l);
  ComplianceScope scope;
  // Person 7 is on both lists, which shows that exclusion wins over inclusion.
  scope.include_person_ids = {7};
  scope.exclude_person_ids = {7};
  PersonComplianceContext person;
  person.person_id = 7;
  person.user_no = 7;
  person.position = std::optional<std::int64_t>{};
  auto excluded = check_schedule_compliance(*conn, ctx, {}, LabourRuleSettings{}, scope, person, f, l, false);
  ASSERT_TRUE(excluded) << excluded.error().message;
  EXPECT_TRUE(excluded->empty());

  attendance_groups::AttendanceGroup quiet;
  quiet.compliance_enabled = false;
  person.person_id = 8;
  person.group = quiet;
  // A default scope replaces the one above, so the lists play no part here and the group's switch
  // alone has to silence person 8.
  auto silenced = check_schedule_compliance(*conn, ctx, {}, LabourRuleSettings{}, ComplianceScope{}, person, f, l, false);
  ASSERT_TRUE(silenced) << silenced.error().message;
  EXPECT_TRUE(silenced->empty());
}

}  // namespace
}  // namespace veko::attendance_compliance
