/*
 * Judges a person's planned days against the labour-rule settings and returns dated warnings. A
 * caller first asks compliance_window which days are needed, then passes compliance_warnings one
 * entry per day from the start of that window. Checker works on day numbers: one pass handles the
 * rules for single days and runs, a second one handles either calendar weeks or multi-week
 * periods, depending on the scheme. Both passes add to the same list, which is cut to the asked
 * days, sorted and freed of repeats at the end.
 */
#include "attendance_compliance/schedule_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "attendance_workbench/day_arrangement.h"
#include "clock/datetime_text.h"

namespace veko::attendance_compliance {
namespace {

using attendance_workbench::Arrangement;
using attendance_workbench::Shift;
using Days = std::vector<std::optional<Arrangement>>;

// "auto" counts as work here, although which of its shifts applies is still open. "unassigned" is
// neither a work day nor an off day.
bool is_work_day(const Arrangement& a) { return a.day_type == "work" || a.day_type == "auto"; }
bool is_off_day(const Arrangement& a) {
  return a.day_type == "rest" || a.day_type == "regular_off" || a.day_type == "rest_day";
}

// A "work" day adds up its shifts, while an "auto" day takes the shortest: shifts of 480 and 600
// minutes give 1080 for "work" and 480 for "auto". The check for no shifts keeps the starting
// maximum of the "auto" branch from being returned.
std::int64_t scheduled_day_minutes(const Arrangement& a) {
  if (a.shifts.empty()) return 0;
  std::int64_t out = 0;
  if (a.day_type == "work") {
    for (const Shift& s : a.shifts) out += attendance_workbench::shift_work_minutes(s);
    return out;
  }
  if (a.day_type != "auto") return 0;
  out = std::numeric_limits<std::int64_t>::max();
  for (const Shift& s : a.shifts) out = std::min(out, attendance_workbench::shift_work_minutes(s));
  return out;
}

// Full hours have no decimals: 660 gives "11" and 690 gives "11.5".
std::string hours_text(std::int64_t minutes) {
  if (minutes % 60 == 0) return fmt::format("{}", minutes / 60);
  return fmt::format("{:.1f}", static_cast<double>(minutes) / 60.0);
}

NaiveDate day_at(std::int64_t n) { return date_from_days(n).value_or(NaiveDate{}); }
std::string iso(std::int64_t n) { return write_date(day_at(n)); }
std::string month_day(std::int64_t n) {
  std::string t = iso(n).substr(5);
  std::replace(t.begin(), t.end(), '-', '/');
  return t;
}

// Plain division rounds towards zero and would put the day before the anchor into the anchor's own
// period. For -1 and 14 this gives -((1 + 13) / 14) = -1, the period before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// 0 stands for a scheme without multi-week periods; callers test for it before they use
// period_start, which divides by the length.
std::int64_t period_length(const std::string& scheme) {
  if (scheme == "2w") return 14;
  if (scheme == "4w") return 28;
  if (scheme == "8w") return 56;
  return 0;
}

std::int64_t variable_anchor(const LabourRuleSettings& s) {
  auto d = parse_ymd(s.variable_start);
  return (d && s.variable_start.size() == 10 ? *d : *parse_ymd("2026-01-05")).days;
}

// With "2w" and the anchor 2026-01-05, the day 2026-01-20 is 15 days on; 15 / 14 gives 1, so its
// period starts on 2026-01-19.
std::int64_t period_start(const LabourRuleSettings& s, std::int64_t day) {
  const std::int64_t len = period_length(s.variable_hours), anchor = variable_anchor(s);
  return anchor + floor_div(day - anchor, len) * len;
}

// `days` covers the whole window, while first and last are the asked days within it. The settings
// and days are held by reference and must outlive the checker.
struct Checker {
  const LabourRuleSettings& s;
  std::int64_t start;  // day number of days[0]
  const Days& days;
  std::int64_t first, last;
  std::vector<ComplianceWarning> out;

  // Null means either a day outside the window or one without an arrangement; the rules treat both
  // as unknown.
  const Arrangement* at(std::int64_t n) const {
    if (n < start || n >= start + static_cast<std::int64_t>(days.size())) return nullptr;
    const auto& d = days[static_cast<std::size_t>(n - start)];
    return d ? &*d : nullptr;
  }
  std::int64_t minutes(std::int64_t n) const {
    const Arrangement* a = at(n);
    return a ? scheduled_day_minutes(*a) : 0;
  }
  // Moves the end of a week or period into the asked days; a warning dated outside them would be
  // removed at the end.
  std::int64_t clamp(std::int64_t n) const { return std::max(first, std::min(last, n)); }
  void add(std::int64_t n, const char* kind, std::string message) { out.push_back({iso(n), kind, std::move(message)}); }

  // Looks at the seven days ending on d. A regular day off settles the rule, and an unknown or
  // unassigned day leaves it open, so both end it without a warning. `off` only selects the
  // wording.
  void seven_one(std::int64_t d) {
    bool off = false;
    for (std::int64_t k = d - 6; k <= d; ++k) {
      const Arrangement* a = at(k);
      if (!a || a->day_type == "unassigned" || a->day_type == "regular_off") return;
      off = off || is_off_day(*a);
    }
    add(d, "seven_one",
        off ? fmt::format("七休一：{}～{} 有排休但沒有標成「例假」（例假影響加班費計算）", month_day(d - 6), month_day(d))
            : fmt::format("七休一：{}～{} 連續 7 天沒有例假", month_day(d - 6), month_day(d)));
  }

  // Compares two "work" days in a row; "auto" is skipped, as its shift is still open. Times count
  // from each day's own midnight, so 1440 joins them. An end at 22:00 with 30 minutes flex is
  // 1350, and a start at 07:00 is 420: 1440 + 420 - 1350 = 510 minutes, or 8.5 hours, which is
  // below a limit of 660.
  void rest_gap(std::int64_t d) {
    const Arrangement *today = at(d), *before = at(d - 1);
    if (!today || !before || today->day_type != "work" || before->day_type != "work") return;
    std::int64_t prev_end = 0;
    for (const Shift& sh : before->shifts)
      if (!sh.segments.empty()) prev_end = std::max(prev_end, sh.segments.back().end + sh.flex);
    std::optional<std::int64_t> earliest;
    for (const Shift& sh : today->shifts)
      if (!sh.segments.empty())
        earliest = std::min(earliest.value_or(sh.segments.front().start), sh.segments.front().start);
    const std::int64_t gap = 1440 + earliest.value_or(0) - prev_end;
    if (gap >= s.min_rest_minutes) return;
    add(d, "rest_gap",
        gap < 1 ? fmt::format("與前一天班次時間重疊或無間隔（少於 {} 小時）", hours_text(s.min_rest_minutes))
                : fmt::format("與前一天班次只間隔 {} 小時，少於 {} 小時", hours_text(gap), hours_text(s.min_rest_minutes)));
  }

  void per_day() {
    std::int64_t run = 0;
    // Starts with the window and not with `first`, so a run that was already going when the asked
    // days begin is counted.
    for (std::int64_t d = start; d < start + static_cast<std::int64_t>(days.size()); ++d) {
      const Arrangement* a = at(d);
      if (a && is_work_day(*a)) {
        ++run;
        if (s.max_consecutive_days > 0 && run > s.max_consecutive_days)
          add(d, "consecutive", fmt::format("連續上班第 {} 天，超過設定的 {} 天", run, s.max_consecutive_days));
      } else {
        run = 0;
      }
      // The rule needs six earlier days in the window. "4w" is left out, as variable_periods
      // checks its regular days off per 14 days.
      if (s.variable_hours != "4w" && d - start >= 6) seven_one(d);
      if (a && is_work_day(*a)) {
        const std::int64_t m = scheduled_day_minutes(*a);
        // The 12-hour limit holds under every scheme and replaces the 8-hour notice: without a
        // scheme, 600 minutes give "normal_daily" and 750 only "daily_max".
        if (m > 720)
          add(d, "daily_max", fmt::format("單日排班 {} 小時，超過含加班 12 小時上限", hours_text(m)));
        else if (m > 480 && s.variable_hours == "none")
          add(d, "normal_daily", fmt::format("一般工時單日正常上限 8 小時，排定 {} 小時（超出算加班）", hours_text(m)));
      }
      if (s.min_rest_minutes > 0) rest_gap(d);
    }
  }

  void normal_weeks() {
    // Begins on the Monday on or before `first`, so a week that is only partly asked for is still
    // added up in full.
    for (std::int64_t monday = first - weekday_of(day_at(first)); monday <= last; monday += 7) {
      std::int64_t total = 0;
      std::optional<std::int64_t> last_work;
      for (std::int64_t d = monday; d < monday + 7; ++d) {
        total += minutes(d);
        const Arrangement* a = at(d);
        // The warning goes to the last work day of the week inside the asked days, or to the
        // week's clamped end if there is none.
        if (a && is_work_day(*a) && d >= first && d <= last) last_work = d;
      }
      if (total > 2400)
        add(last_work.value_or(clamp(monday + 6)), "normal_week",
            fmt::format("一般工時 {}～{} 單週排定 {} 小時，超過每週 40 小時上限", month_day(monday),
                        month_day(monday + 6), hours_text(total)));
    }
  }

  void variable_periods() {
    const std::int64_t len = period_length(s.variable_hours);
    const char* label = len == 14 ? "2 週" : len == 28 ? "4 週" : "8 週";
    // In hours, the normal totals are 80, 160 and 320 for 2, 4 and 8 weeks; the daily limit is 8
    // for 8 weeks and 10 for the other two.
    const std::int64_t normal = len == 14 ? 4800 : len == 28 ? 9600 : 19200;
    const std::int64_t daily = len == 56 ? 480 : 600;
    const std::int64_t min_off = len == 14 ? 4 : len == 28 ? 8 : 16;
    for (std::int64_t u = period_start(s, first); u <= last; u += len) {
      const std::int64_t end = u + len - 1, q = clamp(end);
      const std::string range = fmt::format("{}～{}", month_day(u), month_day(end));
      std::int64_t total = 0, off = 0;
      bool complete = true;
      for (std::int64_t d = u; d <= end; ++d) {
        total += minutes(d);
        const Arrangement* a = at(d);
        // One unknown day makes the count of days off unreliable, so those rules wait until the
        // period is fully planned. The total needs no such wait, as further days can only raise
        // it.
        if (!a || a->day_type == "unassigned") complete = false;
        if (a && is_off_day(*a)) ++off;
      }
      if (total > normal)
        add(q, "variable_total", fmt::format("{}變形 {} 排定 {} 小時，超過正常工時 {} 小時（超出算加班）", label, range,
                                             hours_text(total), hours_text(normal)));
      if (complete) {
        if (off < min_off)
          add(q, "variable_off", fmt::format("{}變形 {} 例假＋休息日只有 {} 天，至少要 {} 天", label, range, off, min_off));
        // Each half of the four weeks is judged by itself. The loop uses at(d) without a null
        // test, which holds only because `complete` is true here.
        if (len == 28)
          for (std::int64_t h = u; h < end; h += 14) {
            std::int64_t regular = 0;
            for (std::int64_t d = h; d < h + 14; ++d)
              if (at(d)->day_type == "regular_off") ++regular;
            if (regular <= 1)
              add(clamp(h + 13), "variable_off",
                  fmt::format("4 週變形 {}～{} 例假只有 {} 天，每 2 週至少 2 天", month_day(h), month_day(h + 13), regular));
          }
      }
      // These weeks count from the start of the period, not from a Monday. 2880 minutes are 48
      // hours, and "4w" has no weekly limit.
      if (len != 28)
        for (std::int64_t b = u; b < end; b += 7) {
          std::int64_t week = 0;
          for (std::int64_t d = b; d < b + 7; ++d) week += minutes(d);
          if (week > 2880)
            add(clamp(b + 6), "variable_week", fmt::format("{}變形 {}～{} 一週排定 {} 小時，超過 48 小時", label,
                                                           month_day(b), month_day(b + 6), hours_text(week)));
        }
      for (std::int64_t d = u; d <= end; ++d) {
        const Arrangement* a = at(d);
        const std::int64_t m = minutes(d);
        // Days above 720 minutes are left to "daily_max": under "2w", 660 minutes warn here and
        // 750 do not.
        if (a && is_work_day(*a) && m <= 720 && m > daily)
          add(d, "variable_daily", fmt::format("{}變形單日正常工時上限 {} 小時，排定 {} 小時（超出算加班）", label,
                                               hours_text(daily), hours_text(m)));
      }
    }
  }
};

}  // namespace

std::pair<NaiveDate, NaiveDate> compliance_window(const LabourRuleSettings& s, NaiveDate first, NaiveDate last) {
  // Reaches back at least 8 days, enough for the seven-day rule and the previous day's shift end;
  // a higher run limit reaches further.
  const std::int64_t back = first.days - (std::max<std::int64_t>(s.max_consecutive_days, 7) + 1);
  // The window must hold whole periods, or their totals would be too low. With "2w" from
  // 2026-01-05 and a last day of 2026-01-20, it runs to 2026-02-01.
  if (const std::int64_t len = period_length(s.variable_hours); len > 0)
    return {day_at(std::min(back, period_start(s, first.days))),
            day_at(std::max<std::int64_t>(last.days, period_start(s, last.days) + len - 1))};
  const std::int64_t monday = first.days - weekday_of(first);
  const std::int64_t sunday = last.days + (6 - weekday_of(last));
  return {day_at(std::min(back, monday)), day_at(std::max<std::int64_t>(last.days, sunday))};
}

// days[0] has to be the arrangement of window_start; any other offset would date each warning
// wrongly.
std::vector<ComplianceWarning> compliance_warnings(const LabourRuleSettings& s, NaiveDate window_start,
                                                   const Days& days, NaiveDate first, NaiveDate last) {
  Checker c{s, window_start.days, days, first.days, last.days, {}};
  c.per_day();
  if (period_length(s.variable_hours) > 0)
    c.variable_periods();
  else
    c.normal_weeks();
  const std::string from = write_date(first), to = write_date(last);
  // Removes warnings on days that were only loaded as context. ISO dates compare in date order as
  // text.
  std::erase_if(c.out, [&](const ComplianceWarning& w) { return w.date < from || w.date > to; });
  // The stable sort keeps warnings of one day in the order they were added; unique then drops
  // equal neighbours.
  std::stable_sort(c.out.begin(), c.out.end(),
                   [](const ComplianceWarning& a, const ComplianceWarning& b) { return a.date < b.date; });
  c.out.erase(std::unique(c.out.begin(), c.out.end()), c.out.end());
  return c.out;
}

}  // namespace veko::attendance_compliance
