/*
 * Adds up a person's overtime by month and measures it against the group cap and the legal limits.
 * Lookups go through the OvertimeCapContext: a value found there is returned, otherwise it is
 * queried and stored. The cap path runs from user number to person, to the group on the date, to
 * the month's minutes and, for a per-workday cap, to the count of workdays. Stored sums are not
 * refreshed, so a caller that has just inserted a request needs a new context to see it.
 */
#include "attendance_requests/overtime_caps.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "attendance_groups/resolution.h"
#include "attendance_workbench/day_arrangement.h"
#include "clock/datetime_text.h"
#include "clock/hhmm.h"
#include "core/text_units.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::requests {
namespace {

// Zero-padded, so the order of the labels as text is the order of the months. The test against the
// preloaded range relies on that.
std::string month_label(NaiveDate d) { return fmt::format("{:04}-{:02}", d.year(), d.month()); }

Result<NaiveDate> parse_date(std::string_view text) {
  auto d = parse_ymd(text);
  if (!d) return fail("日期格式請使用 YYYY-MM-DD");
  return *d;
}

// "No person" is stored as well, so a number without one is looked up once per context. Failures
// are not stored.
Result<std::optional<std::int64_t>> person_of(OvertimeCapContext& ctx, db::Connection& conn, std::int64_t user_no) {
  if (auto it = ctx.person_of_user.find(user_no); it != ctx.person_of_user.end()) return it->second;
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, user_no));
  ctx.person_of_user[user_no] = person;
  return person;
}

// The date is part of the key because the lookup depends on it; two dates of one month are
// resolved separately.
Result<std::optional<attendance_groups::AttendanceGroup>> group_of(OvertimeCapContext& ctx, db::Connection& conn,
                                                                   std::int64_t person, std::string_view date) {
  const auto key = std::pair{person, std::string(date)};
  if (auto it = ctx.group_of.find(key); it != ctx.group_of.end()) return it->second;
  VEKO_TRY_ASSIGN(auto group, attendance_groups::attendance_group_for_person(conn, person, date));
  ctx.group_of[key] = group;
  return group;
}

// Approved leave units per date, official trips left out: a trip day still counts as a workday.
Result<std::map<std::string, double>> leave_units_by_date(db::Connection& conn, std::int64_t user_no,
                                                          const std::string& first, const std::string& last) {
  VEKO_TRY_ASSIGN(const auto types, leave_types::list_leave_types(conn));
  std::set<std::string> trips;
  for (const auto& t : types)
    if (t.category == "official_trip") trips.insert(t.code);
  // Units are summed per day and leave type, so that trips can be dropped by type before the types
  // of a day are added together.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT d.work_date,d.leave_type,SUM(d.units) FROM attendance_leave_days d JOIN "
                                        "attendance_leave_requests l ON l.id=d.request_id WHERE d.user_no=?1 AND "
                                        "d.work_date>=?2 AND d.work_date<=?3 AND l.status='approved' AND " +
                                        db::active_person_row_filter("d") + " GROUP BY d.work_date,d.leave_type"));
  st.bind_all(user_no, first, last);
  std::map<std::string, double> units;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    // Two half days of different types on one date add up to 0.5 + 0.5 = 1.0, which count_workdays
    // takes as a full day off.
    if (!trips.contains(r.text(1))) units[r.text(0)] += r.real(2);
  }));
  return units;
}

// Counts the days in employment, without a full day of leave, that are arranged as work. The
// result is stored under the person and the month of `first` alone, so the two dates must span
// that whole month; a shorter range would be stored as if it were the month.
Result<std::int64_t> count_workdays(OvertimeCapContext& ctx, db::Connection& conn, std::int64_t user_no,
                                    std::int64_t person, NaiveDate first, NaiveDate last) {
  const auto key = std::pair{person, month_label(first)};
  if (auto it = ctx.workdays.find(key); it != ctx.workdays.end()) return it->second;
  std::string start, end;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COALESCE(employment_start,''),COALESCE(employment_end,'') FROM users "
                                          "WHERE user_no=?1"));
    st.bind_all(user_no);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (row) {
      start = st.text(0);
      end = st.text(1);
    }
  }
  VEKO_TRY_ASSIGN(const auto units, leave_units_by_date(conn, user_no, write_date(first), write_date(last)));
  std::int64_t count = 0;
  for (std::optional<NaiveDate> d = first; d && *d <= last; d = date_succ(*d)) {
    const std::string date = write_date(*d);
    // An empty date means no bound on that side. Both bounds are inclusive: someone starting on
    // 2026-03-16 is counted from the 16th.
    if ((!start.empty() && date < start) || (!end.empty() && date > end)) continue;
    // A half day of leave, 0.5 units, leaves the day counted as one whole workday.
    if (auto u = units.find(date); u != units.end() && u->second >= 1.0) continue;
    VEKO_TRY_ASSIGN(auto day, attendance_workbench::day_arrangement_for(conn, person, date));
    // A day without an arrangement is not counted, while "auto" counts like "work".
    if (day && (day->arrangement.day_type == "work" || day->arrangement.day_type == "auto")) ++count;
  }
  ctx.workdays[key] = count;
  return count;
}

}  // namespace

// Checks the shape first: one or two characters before the colon and exactly two after it. "9:05"
// goes on to the parser, while "9:5", "0905" and "09:05:00" give none. Midnight is a valid 0, so
// callers must test for presence and not for a non-zero value.
std::optional<std::int64_t> overtime_clock_minutes(std::string_view text) {
  text = trim_space(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() - colon != 3) return std::nullopt;
  return parse_hhmm_minutes(text);
}

// Equal times give 1440, not 0; validate_overtime_request refuses them before a request is stored.
// One unreadable time makes the whole span none, which the month sums below count as 0.
std::optional<std::int64_t> overtime_span_minutes(std::string_view start, std::string_view end) {
  auto s = overtime_clock_minutes(start), e = overtime_clock_minutes(end);
  if (!s || !e) return std::nullopt;
  return *e - *s + (*e <= *s ? 1440 : 0);
}

std::string shift_month_label(NaiveDate date, int months) {
  const NaiveDate first = date_from_ymd(date.year(), date.month(), 1).value_or(date);
  // Counts months from year 0, so a shift across New Year needs no special case. January 2026
  // moved by -2 is 2026 * 12 + 0 - 2 = 24310, which is year 2025 and month 11.
  const std::int64_t index = static_cast<std::int64_t>(first.year()) * 12 + (first.month() - 1) + months;
  // Division in C++ rounds toward zero, so negative indexes are first lowered by 11 to round down.
  // Index -1 gives year -1 and month 12.
  const auto year = static_cast<int>(index >= 0 ? index / 12 : (index - 11) / 12);
  const auto month = static_cast<unsigned>(index - static_cast<std::int64_t>(year) * 12 + 1);
  const auto moved = date_from_ymd(year, month, 1);
  // When the calendar cannot hold the target, the label of the date's own month is returned.
  return month_label(moved.value_or(first));
}

double hours_2dp(double hours) { return std::round(hours * 100.0) / 100.0; }

std::string format_hours_1dp(std::int64_t minutes) {
  // Rounds to a whole number of tenths first, so the default formatting has one decimal at most:
  // 455 minutes are 75.83 tenths, rounded to 76 and shown as 7.6.
  const double tenths = std::round(static_cast<double>(minutes) / 60.0 * 10.0);
  return fmt::format("{}", tenths / 10.0);
}

// Adds to the sums already in the context, so call it once and before single months are looked up;
// otherwise those minutes are counted twice.
Result<void> preload_overtime_months(OvertimeCapContext& ctx, db::Connection& conn, std::string_view first_month,
                                     std::string_view last_month) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT o.user_no,substr(o.work_date,1,7),o.start_time,o.end_time FROM "
                                        "attendance_overtime_requests o WHERE o.work_date>=?1 AND o.work_date<=?2 AND "
                                        "o.status IN ('pending','approved') AND " +
                                        db::active_person_row_filter("o")));
  // Dates are compared as text, so "-31" closes any month: "2026-02-31" sorts after "2026-02-28"
  // and before "2026-03-01".
  st.bind_all(fmt::format("{}-01", first_month), fmt::format("{}-31", last_month));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    ctx.month_minutes[{r.int64(0), r.text(1)}] += overtime_span_minutes(r.text(2), r.text(3)).value_or(0);
  }));
  // Set after the rows have been read. Marking the range earlier would make its months read as 0
  // if the query failed.
  ctx.preloaded = std::pair{std::string(first_month), std::string(last_month)};
  return {};
}

// A span counts in full for the month of its work date, even when it runs past midnight into the
// next month. The stored sum is tried first, then the preloaded range, and the query comes last.
Result<std::int64_t> overtime_month_minutes(OvertimeCapContext& ctx, db::Connection& conn, std::int64_t user_no,
                                            const std::string& month) {
  const auto key = std::pair{user_no, month};
  if (auto it = ctx.month_minutes.find(key); it != ctx.month_minutes.end()) return it->second;
  if (ctx.preloaded && ctx.preloaded->first <= month && month <= ctx.preloaded->second) return 0;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT o.start_time,o.end_time FROM attendance_overtime_requests o WHERE "
                                        "o.user_no=?1 AND o.work_date>=?2 AND o.work_date<=?3 AND o.status IN "
                                        "('pending','approved') AND " +
                                        db::active_person_row_filter("o")));
  st.bind_all(user_no, month + "-01", month + "-31");
  std::int64_t sum = 0;
  VEKO_TRY(st.each_row([&](db::Statement& r) { sum += overtime_span_minutes(r.text(0), r.text(1)).value_or(0); }));
  ctx.month_minutes[key] = sum;
  return sum;
}

// extra_minutes go into the result and never into the context, so one context can be asked again
// with a growing extra, as the import preview does.
Result<std::optional<OvertimeCap>> overtime_monthly_cap(OvertimeCapContext& ctx, db::Connection& conn,
                                                        std::int64_t user_no, std::string_view date,
                                                        std::int64_t extra_minutes) {
  VEKO_TRY_ASSIGN(const NaiveDate day, parse_date(date));
  VEKO_TRY_ASSIGN(auto person, person_of(ctx, conn, user_no));
  if (!person) return std::optional<OvertimeCap>{};
  VEKO_TRY_ASSIGN(auto group, group_of(ctx, conn, *person, date));
  // No group, no mode or a limit below one minute means that no cap applies, which is an empty
  // result and not a failure.
  if (!group || group->ot_cap_mode.empty() || group->ot_cap_minutes < 1) return std::optional<OvertimeCap>{};
  const auto month = month_after(day.year(), day.month());
  if (!month) return fail("日期無效");
  VEKO_TRY_ASSIGN(const std::int64_t used, overtime_month_minutes(ctx, conn, user_no, month_label(day)));
  OvertimeCap cap;
  cap.mode = group->ot_cap_mode;
  cap.used_minutes = used + extra_minutes;
  cap.block = group->ot_cap_action == "block";
  if (group->ot_cap_mode == "per_workday") {
    VEKO_TRY_ASSIGN(const std::int64_t days, count_workdays(ctx, conn, user_no, *person, month->first, month->second));
    // Without this, a month with no counted workday would get a limit of 0, and a blocking cap
    // would refuse any overtime in it.
    if (days == 0) return std::optional<OvertimeCap>{};
    cap.workdays = days;
    // For example 30 minutes per workday and 21 counted days allow 630 minutes.
    cap.limit_minutes = group->ot_cap_minutes * days;
  } else {
    cap.limit_minutes = group->ot_cap_minutes;
  }
  return std::optional<OvertimeCap>(std::move(cap));
}

// A date lies in three windows of three consecutive months, and the highest total counts. With 40,
// 50, 50, 30 and 0 hours the windows hold 140, 130 and 80, so the 138-hour warning appears
// although the month itself stays under 54.
Result<LegalOvertimeHours> overtime_legal_limits(OvertimeCapContext& ctx, db::Connection& conn, std::int64_t user_no,
                                                 std::string_view date) {
  VEKO_TRY_ASSIGN(const NaiveDate day, parse_date(date));
  // m[2] is the month of the date, m[0] and m[1] are the two before it, m[3] and m[4] the two
  // after.
  std::int64_t m[5] = {};
  for (int i = 0; i < 5; ++i) {
    VEKO_TRY_ASSIGN(m[i], overtime_month_minutes(ctx, conn, user_no, shift_month_label(day, i - 2)));
  }
  const std::int64_t three = std::max({m[0] + m[1] + m[2], m[1] + m[2] + m[3], m[2] + m[3] + m[4]});
  LegalOvertimeHours out{static_cast<double>(m[2]) / 60.0, static_cast<double>(three) / 60.0, {}};
  VEKO_TRY_ASSIGN(auto person, person_of(ctx, conn, user_no));
  if (person) {
    VEKO_TRY_ASSIGN(auto group, group_of(ctx, conn, *person, date));
    // With compliance switched off for the group the hours are still returned, just without a
    // warning. A person without a group is still warned.
    if (group && !group->compliance_enabled) return out;
  }
  // One warning is given, so the order matters: 55 hours also exceed 46, and testing that first
  // would hide the stronger message. Reaching a limit exactly gives no warning.
  if (out.month_hours > 54)
    out.warning = "已超過單月 54 小時法定加班上限（勞基法第 32 條）";
  else if (out.three_month_hours > 138)
    out.warning = "已超過連續 3 個月 138 小時法定加班上限（勞基法第 32 條）";
  else if (out.month_hours > 46)
    out.warning = "已超過單月 46 小時原則上限（須經工會或勞資會議同意始得放寬至 54 小時）";
  return out;
}

// With 2820 minutes used of 2760 the text shows 47, 46 and an excess of 1 hour.
std::string overtime_quota_text(const OvertimeCap& cap) {
  const std::int64_t over = cap.used_minutes - cap.limit_minutes;
  return fmt::format("本月加班已 {}／上限 {} 小時{}{}", format_hours_1dp(cap.used_minutes),
                     format_hours_1dp(cap.limit_minutes),
                     cap.workdays ? fmt::format("（依班表 {} 個上班日）", *cap.workdays) : std::string(),
                     over >= 1 ? fmt::format("，超過 {} 小時", format_hours_1dp(over)) : std::string());
}

nlohmann::json overtime_quota_summary(const OvertimeCap& cap) {
  return {{"block", cap.block},
          {"limit_minutes", cap.limit_minutes},
          {"mode", cap.mode},
          {"over_minutes", std::max<std::int64_t>(cap.used_minutes - cap.limit_minutes, 0)},
          {"text", overtime_quota_text(cap)},
          {"used_minutes", cap.used_minutes},
          {"workdays", cap.workdays ? nlohmann::json(*cap.workdays) : nlohmann::json(nullptr)}};
}

// The new context is what lets file_overtime_request see its own insert on the second call.
Result<std::optional<OvertimeCap>> overtime_cap_for_request(db::Connection& conn, std::int64_t user_no,
                                                            std::string_view work_date, std::int64_t extra_minutes) {
  OvertimeCapContext ctx;
  return overtime_monthly_cap(ctx, conn, user_no, work_date, extra_minutes);
}

}  // namespace veko::requests
