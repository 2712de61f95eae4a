/*
 * Decides whether a request fits the applicant's leave balance and builds the wording shown for a
 * leave. check_leave_quota is the common test for one type and one year; compensatory leave
 * reaches it through check_comp_off_request, which may send some days to a ledger kept in minutes.
 * leave_request_delegate_check stands apart and reads the stored request with its approval steps.
 * Of the two label functions, one takes a ready label and the other looks it up by code first.
 */
#include "attendance_requests/leave_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "attendance_requests/annual_rules.h"
#include "attendance_requests/leave_balances.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "comp_off/ledger.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::requests {

namespace {

constexpr double kEpsilon = 0.0001;
constexpr double kMenstrualYearDays = 3;

}  // namespace

Result<void> check_leave_quota(db::Connection& conn, std::int64_t user_no, int year, std::string_view leave_type,
                               std::optional<std::int64_t> exclude, double requested_days, int rule_code,
                               int start_month) {
  if (leave_type == "menstrual") {
    VEKO_TRY_ASSIGN(auto taken, leave_usage(conn, user_no, year, "menstrual", exclude, 0, 1));
    const double held = taken.used_days + taken.pending_days;
    // Days beyond three a year are tested against sick leave. Subtracting the excess already held
    // leaves just the new part: 2 held and 2 requested give 1 - 0 = 1 day; 4 held and 1 requested
    // give 2 - 1 = 1. The nested call passes "sick", so it goes no deeper, and the menstrual quota
    // is still tested afterwards.
    const double beyond =
        std::max(requested_days + held - kMenstrualYearDays, 0.0) - std::max(held - kMenstrualYearDays, 0.0);
    if (beyond > kEpsilon) VEKO_TRY(check_leave_quota(conn, user_no, year, "sick", exclude, beyond, rule_code, start_month));
  }
  // rule_code and start_month matter for annual leave alone; other types are looked up with 0 and
  // 1 instead.
  const bool annual = leave_type == "annual";
  if (annual && rule_code == 2) return fail(fmt::format("{}，請改請其他假別", "此考勤組不適用特休"));
  VEKO_TRY_ASSIGN(auto quota, leave_quota(conn, user_no, year, leave_type, annual ? rule_code : 0));
  if (!quota.limited) return {};
  VEKO_TRY_ASSIGN(auto usage, counted_leave_usage(conn, user_no, year, leave_type, exclude, annual ? rule_code : 0,
                                                  annual ? start_month : 1));
  // Pending days count as spent, so two waiting requests cannot both claim the same days: 7
  // entitled + 2 carried - 3 used - 1 pending leaves 5.
  const double remaining = quota.entitled_days + quota.carry_days - usage.used_days - usage.pending_days;
  if (requested_days <= remaining + kEpsilon) return {};
  const auto kind = annual && rule_code == 1 ? AnnualKind::civil : AnnualKind::statutory;
  return fail(fmt::format("{}{}額度不足：剩餘 {:.2f} 日，本次需要 {:.2f} 日", leave_year_label(kind, start_month, year),
                          leave_types::leave_type_label(conn, leave_type), std::max(remaining, 0.0), requested_days));
}

namespace {

Result<void> check_comp_off_years(db::Connection& conn, std::int64_t user_no, std::optional<std::int64_t> exclude,
                                  const std::vector<std::pair<std::string, double>>& days) {
  std::map<int, double> by_year;
  for (const auto& [date, units] : days) {
    auto parsed = parse_ymd(date);
    if (!parsed) return fail("日期格式請使用 YYYY-MM-DD");
    // A day without charge adds no year, so it does not trigger a quota check for that year.
    if (units > kEpsilon) by_year[parsed->year()] += units;
  }
  for (const auto& [year, units] : by_year) VEKO_TRY(check_leave_quota(conn, user_no, year, "comp_off", exclude, units, 0, 1));
  return {};
}

}  // namespace

// Without a person id or any grant, all days go to the yearly quota. Otherwise the first grant's
// granted_on divides them: earlier dates stay with the yearly quota, while that date and later
// ones are charged in minutes, so 0.5 units of a 480-minute day are 240. Both parts must pass.
Result<void> check_comp_off_request(db::Connection& conn, std::int64_t user_no, std::optional<std::int64_t> exclude,
                                    const std::vector<std::pair<std::string, double>>& days) {
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, user_no));
  if (!person) return check_comp_off_years(conn, user_no, exclude, days);
  VEKO_TRY_ASSIGN(bool granted, comp_off::has_comp_grants(conn, *person));
  if (!granted) return check_comp_off_years(conn, user_no, exclude, days);
  VEKO_TRY_ASSIGN(const std::int64_t day_minutes, leave_types::leave_day_minutes(conn));
  VEKO_TRY_ASSIGN(auto ledgers, comp_off::load_comp_off_ledger(conn, *person, exclude, day_minutes, false));
  const auto& ledger = ledgers[*person];
  const std::string reference = ledger.grants.empty() ? std::string() : ledger.grants.front().granted_on;
  std::vector<std::pair<std::string, double>> yearly;
  std::vector<std::pair<std::string, std::int64_t>> minutes;
  for (const auto& [date, units] : days) {
    if (units <= kEpsilon) continue;
    if (date < reference)
      yearly.emplace_back(date, units);
    else
      minutes.emplace_back(date, std::llround(units * static_cast<double>(day_minutes)));
  }
  VEKO_TRY(comp_off::check_comp_off_minutes(ledger, minutes, today_text()));
  return check_comp_off_years(conn, user_no, exclude, yearly);
}

// Other values fall back: a part other than pm reads as morning, and a duration_kind other than
// half_day or hours as a whole day.
std::string format_leave_span_label(std::string_view label, std::string_view duration_kind, std::string_view part,
                                    std::string_view start_time, std::string_view end_time) {
  if (duration_kind == "half_day") return fmt::format("{} · {}半日", label, part == "pm" ? "下午" : "上午");
  if (duration_kind == "hours") {
    if (!start_time.empty() && !end_time.empty()) return fmt::format("{} · {}–{}", label, start_time, end_time);
    return fmt::format("{} · 時數", label);
  }
  return fmt::format("{} · 整日", label);
}

std::string leave_request_label(db::Connection& conn, std::string_view leave_type, std::string_view duration_kind,
                                std::string_view part, std::string_view start_time, std::string_view end_time) {
  return format_leave_span_label(leave_types::leave_type_label(conn, leave_type), duration_kind, part, start_time,
                                 end_time);
}

Result<void> leave_request_delegate_check(db::Connection& conn, std::int64_t request_id, std::string_view leave_type) {
  VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, leave_type));
  if (!type) return fail("請假類別無效");
  if (type->delegate_mode != "approve") return {};
  // One of three is enough: an internal delegate, an external name, or a step that assigns one.
  // Such a step counts only while active or waiting.
  VEKO_TRY_ASSIGN(bool covered,
                  conn.query_value<bool>(
                      "SELECT l.delegate_person_id IS NOT NULL OR l.delegate_external<>'' OR EXISTS(SELECT 1 FROM "
                      "attendance_request_steps s WHERE s.kind='leave' AND s.request_id=l.id AND "
                      "s.assigns_delegate=1 AND s.status IN ('active','waiting')) FROM attendance_leave_requests l "
                      "WHERE l.id=?1",
                      request_id));
  if (!covered) return fail(fmt::format("「{}」需要指定職務代理人", type->label));
  return {};
}

}  // namespace veko::requests
