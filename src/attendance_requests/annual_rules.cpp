/*
 * Finds which annual leave rule governs a person on a date, and turns civil rules into leave
 * years, labels and day counts. Callers load one context and pass it to the lookups, which resolve
 * the person's attendance group for the date. The leave check walks the days of a request, insists
 * on one rule and sums the units by leave year. The lookup compares dates as YYYY-MM-DD text,
 * whose order is the date order.
 */
#include "attendance_requests/annual_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "clock/datetime_text.h"

namespace veko::requests {
namespace {

// 0 becomes 1; negative months and those above 12 become 12.
int clamp_start_month(int month) {
  if (month == 0) return 1;
  if (month < 0 || month >= 12) return 12;
  return month;
}

std::string slashed(std::string text) {
  std::replace(text.begin(), text.end(), '-', '/');
  return text;
}

// The start month matters only between two civil rules.
bool same_rule(const AnnualRule& a, const AnnualRule& b) {
  return a.kind == b.kind && (a.kind != AnnualKind::civil || a.start_month == b.start_month);
}

}  // namespace

Result<std::string> annual_leave_mode(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto value, conn.query_optional<std::optional<std::string>>(
                                  "SELECT value FROM app_settings WHERE key='attendance_annual_leave_mode'"));
  // An unset or unknown value means calendar.
  return std::string(value && *value == "anniversary" ? "anniversary" : "calendar");
}

Result<AnnualRuleContext> annual_rule_context(db::Connection& conn) {
  AnnualRuleContext c;
  // A text search in the stored payload, which matches only when no space follows the colon.
  // Without a hit the people are not loaded, and each lookup returns the default rule at once.
  VEKO_TRY_ASSIGN(c.has_special_rules,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_group_history WHERE "
                                         "instr(payload,'\"annual_rule\":\"civil\"')>0 OR "
                                         "instr(payload,'\"annual_rule\":\"none\"')>0)"));
  if (!c.has_special_rules) return c;
  VEKO_TRY_ASSIGN(c.earliest_history_date,
                  conn.query_value<std::string>("SELECT COALESCE(MIN(effective_from),'') FROM attendance_group_history"));
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT i.user_no,i.id,trim(COALESCE(u.employment_start,'')),"
                                        "trim(COALESCE(u.employment_end,'')) FROM person_identity i JOIN users u ON "
                                        "u.user_no=i.user_no WHERE i.retired_at IS NULL"));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    c.people[r.int64(0)] = AnnualRuleContext::Person{r.int64(1), r.text(2), r.text(3)};
  }));
  return c;
}

Result<AnnualRule> annual_rule_on(AnnualRuleContext& context, db::Connection& conn, std::int64_t user_no,
                                  std::string_view date) {
  if (!context.has_special_rules || context.people.empty()) return AnnualRule{};
  auto person = context.people.find(user_no);
  if (person == context.people.end()) return AnnualRule{};
  // Before the first history row the first row governs; outside employment
  // the rule at its start or end does.
  std::string effective(date);
  if (context.earliest_history_date > effective) effective = context.earliest_history_date;
  const auto& p = person->second;
  // The end is applied last and so wins over the other limits. A query for 2025-12-31 with
  // employment ended on 2025-06-30 resolves at 2025-06-30; the length test skips empty dates.
  if (p.employment_start.size() == 10 && p.employment_start > effective) effective = p.employment_start;
  if (p.employment_end.size() == 10 && p.employment_end < effective) effective = p.employment_end;
  VEKO_TRY_ASSIGN(auto group, attendance_groups::group_resolution_for_people(context.groups, conn, p.person_id,
                                                                              effective));
  if (!group) return AnnualRule{};
  if (group->annual_rule == "civil") return AnnualRule{AnnualKind::civil, clamp_start_month(group->annual_start_month)};
  if (group->annual_rule == "none") return AnnualRule{AnnualKind::none, 1};
  return AnnualRule{};
}

// The start month is known only after a lookup at 31 December; a civil rule at the start of that
// leave year then takes precedence. With start month 8, 2024 is looked up at 2024-12-31 and
// 2024-08-01.
Result<AnnualRule> annual_rule_for_year(AnnualRuleContext& context, db::Connection& conn, std::int64_t user_no,
                                        int year) {
  VEKO_TRY_ASSIGN(auto year_end, annual_rule_on(context, conn, user_no, fmt::format("{:04}-12-31", year)));
  if (year_end.kind != AnnualKind::civil) return year_end;
  VEKO_TRY_ASSIGN(auto year_start,
                  annual_rule_on(context, conn, user_no, fmt::format("{:04}-{:02}-01", year, year_end.start_month)));
  if (year_start.kind == AnnualKind::civil) return year_start;
  return year_end;
}

// With a civil start month of 8, 2025-07-31 belongs to 2024 and 2025-08-01 to 2025.
int leave_year_of(AnnualKind kind, int start_month, NaiveDate date) {
  const int threshold = kind == AnnualKind::civil ? start_month : 1;
  return static_cast<int>(date.month()) < threshold ? date.year() - 1 : date.year();
}

// The end is the day before the next start, which covers leap years: start month 3 in 2023 ends on
// 2024-02-29. It stays empty when that date cannot be formed.
std::pair<std::string, std::string> leave_year_window(AnnualKind kind, int start_month, int year) {
  const int m = kind == AnnualKind::civil ? start_month : 1;
  if (m == 1) return {fmt::format("{:04}-01-01", year), fmt::format("{:04}-12-31", year)};
  std::string last;
  if (auto next = date_from_ymd(year + 1, static_cast<unsigned>(m), 1))
    if (auto before = date_pred(*next)) last = write_date(*before);
  return {fmt::format("{:04}-{:02}-01", year, m), last};
}

std::string leave_year_label(AnnualKind kind, int start_month, int year) {
  if (kind != AnnualKind::civil || start_month == 1) return fmt::format("{} 年", year);
  auto [first, last] = leave_year_window(kind, start_month, year);
  return fmt::format("{} 學年度（{}～{}）", year, slashed(first), slashed(last));
}

// Counts full years on the first day of the start month. Hired 2020-09-01 with start month 8, the
// year 2024 is judged on 2024-08-01: 3 completed years, so 14 days. An anniversary on that very
// day counts.
double civil_annual_days(std::string_view hire_date, int start_month, int year) {
  auto hire = parse_ymd(hire_date);
  // Clamping keeps a negative month from wrapping to a huge unsigned value.
  auto reference = date_from_ymd(year, static_cast<unsigned>(std::clamp(start_month, 0, 99)), 1);
  if (!hire || !reference || *hire > *reference) return 0;
  int completed = 0;
  // Sixty steps suffice, as the top tier starts at 14 years.
  for (int k = 1; k <= 60; ++k) {
    // A 29 February hire has its anniversary on 28 February in other years.
    auto anniversary = date_from_ymd(hire->year() + k, hire->month(), hire->day());
    if (!anniversary && hire->month() == 2 && hire->day() == 29) anniversary = date_from_ymd(hire->year() + k, 2, 28);
    if (!anniversary || *anniversary > *reference) break;
    completed = k;
  }
  if (completed == 0) return 0;
  if (completed <= 2) return 7;
  if (completed <= 5) return 14;
  if (completed <= 8) return 21;
  if (completed <= 13) return 28;
  return 30;
}

Result<AnnualSpan> check_annual_leave_rule_span(db::Connection& conn, std::int64_t user_no,
                                                const std::vector<std::pair<std::string, double>>& days) {
  VEKO_TRY_ASSIGN(auto context, annual_rule_context(conn));
  AnnualSpan span;
  bool first = true;
  for (const auto& [date, units] : days) {
    VEKO_TRY_ASSIGN(auto rule, annual_rule_on(context, conn, user_no, date));
    if (!first && !same_rule(span.rule, rule))
      return fail(fmt::format("這張特休假單跨越不同的特休規則（{} 起考勤組不同），請以 {} 為界拆成兩張假單", date, date));
    auto parsed = parse_ymd(date);
    if (!parsed) return fail("日期格式請使用 YYYY-MM-DD");
    // One request may touch two leave years under the same rule: with start month 8, units for 31
    // July and 1 August go to different years.
    span.units_by_year[leave_year_of(rule.kind, rule.start_month, *parsed)] += units;
    span.rule = rule;
    first = false;
  }
  return span;
}

}  // namespace veko::requests
