/*
 * Turns evaluated results into the texts of the day record. The status rule is a chain of early
 * returns, so the order of its tests is the priority of the texts: day type, then missing
 * evaluation and leave, then the pairs. The clock text and the date of a minute use the same
 * floored division, so they agree for minutes outside 0 to 1439.
 */
#include "attendance_workbench/day_record.h"

#include <algorithm>

namespace veko::attendance_workbench {
namespace {

bool any_is(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool any_contains(const std::vector<std::string>& v, std::string_view s) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& x) { return x.find(s) != std::string::npos; });
}

// Plain division rounds toward zero; this rounds down, so minute -30 falls on day -1 and reads
// 23:30.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string day_kind(std::string_view day_type, const std::optional<std::string>& calendar_kind,
                     bool national_holiday) {
  if (day_type != "work" && day_type != "auto") return std::string(day_type);
  if (calendar_kind) return *calendar_kind == "holiday" ? "holiday" : "workday";
  return national_holiday ? "holiday" : "workday";
}

std::string day_status(const DayStatusInputs& in) {
  if (in.day_type != "work" && in.day_type != "auto") return in.day_type == "unassigned" ? "未排班" : "休息日";
  if (!in.shift_evaluated && !in.full_day_leave) return in.flags.empty() ? "尚未上班" : "班別待確認";
  // Either full-day leave stands in for an evaluation, or no expected minutes remain.
  if (!in.shift_evaluated || in.expected_minutes == 0)
    return any_contains(in.flags, "請假區間有打卡") ? "請假日有打卡" : in.leave_label;

  const auto& s = in.pair_statuses;
  if (any_is(s, "出勤中") || any_is(s, "尚無上班卡")) return "進行中";
  const bool all_waiting_or_leave =
      std::all_of(s.begin(), s.end(), [](const std::string& x) { return x == "尚未上班" || x == "已核准請假"; });
  // Leave alone is not waiting; at least one pair must still be ahead.
  if (all_waiting_or_leave && any_is(s, "尚未上班")) return "尚未上班";
  std::size_t working = 0, missing = 0;
  for (const auto& x : s) {
    // Pairs on leave are left out of the count, so one missing pair beside one on leave means that
    // all working pairs are missing.
    if (x == "已核准請假") continue;
    ++working;
    if (x == "未打卡") ++missing;
  }
  if (working > 0 && missing == working) return in.approved_leave ? "部分請假" : "未打卡";
  if (missing > 0) return "部分未打卡";
  if (any_is(s, "缺上班卡")) return "缺上班卡";
  if (any_is(s, "缺下班卡")) return "缺下班卡";
  return "已打卡";
}

bool segment_review(const std::vector<std::string>& flags) {
  return any_contains(flags, "缺") || any_contains(flags, "未打卡");
}

bool needs_review(const std::vector<std::string>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const std::string& f) { return !f.starts_with("固定加班未滿"); });
}

std::string minute_text(std::int64_t minute) {
  // Every punch and shift edge of a month's evaluation is written here: by hand, not through fmt.
  const auto m = static_cast<unsigned>(minute - floor_div(minute, 1440) * 1440);
  const unsigned h = m / 60, mm = m % 60;
  return std::string{static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                     static_cast<char>('0' + mm / 10), static_cast<char>('0' + mm % 10)};
}

std::optional<NaiveDate> minute_date(NaiveDate day, std::int64_t minute) {
  return checked_date_from_days(std::int64_t{day.days} + floor_div(minute, 1440));
}

}  // namespace veko::attendance_workbench
