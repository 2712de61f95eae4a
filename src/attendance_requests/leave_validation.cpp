/*
 * Builds the day-by-day plan of a leave from its input, without writing anything.
 * validate_leave_request parses both dates, has check_request_shape refuse bad ranges, types and
 * persons, fixes one minute slot for the request and then walks the calendar, charging each date
 * by leave_day_weight. Half days take their slot from half_day_slot, hours from hours_slot, and
 * both read the shifts of the start date through leave_work_windows. Slots count minutes from
 * midnight of that date, so an overnight shift runs past 1440.
 */
#include "attendance_requests/leave_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "attendance_workbench/day_arrangement.h"
#include "clock/datetime_text.h"
#include "clock/hhmm.h"
#include "leave_types/leave_types.h"
#include "leave_types/leave_units.h"

namespace veko::requests {
namespace {

constexpr double kUnitEpsilon = 0.0001;

// "auto" counts as work too. leave_work_windows and leave_day_weight both ask here, so a day
// weighted 0 also has no shift lists.
bool is_work_day(const std::string& day_type) { return day_type == "work" || day_type == "auto"; }

// Clips each interval to the range and adds what is left; a disjoint interval would come out
// negative, hence the 0. With 540–720 and 780–1080, the range 690–810 gives 30 + 30 = 60, leaving
// out the break.
std::int64_t overlap_with(const std::vector<Span>& intervals, std::int64_t start, std::int64_t end) {
  std::int64_t n = 0;
  for (const Span& iv : intervals) n += std::max<std::int64_t>(0, std::min(iv.end, end) - std::max(iv.start, start));
  return n;
}

// The default covers the whole day, and a full-day leave keeps it unchanged.
struct Slot {
  std::int64_t start = 0, end = 1440;
};

// Morning and afternoon of the first shift, split at half its working minutes.
Slot half_day_slot(const std::optional<WorkWindows>& windows, bool morning) {
  // With no pieces in the first shift to measure, the day is cut at noon.
  if (!windows || windows->empty() || windows->front().empty()) return morning ? Slot{0, 720} : Slot{720, 1440};
  const auto& ivs = windows->front();
  std::int64_t total = 0;
  for (const Span& iv : ivs) total += iv.end - iv.start;
  // Example: 540–720 and 780–1080 hold 480 minutes, so 240 are wanted. The first piece gives 180,
  // the other 60 put the split at 840: morning 540–840, afternoon 840–1080.
  std::int64_t remaining = total / 2;
  std::int64_t split = ivs.back().end;
  for (const Span& iv : ivs) {
    // With >=, a half that ends exactly with a piece splits there, so the break after it falls
    // into the afternoon slot.
    if (iv.end - iv.start >= remaining) {
      split = iv.start + remaining;
      break;
    }
    remaining -= iv.end - iv.start;
  }
  return morning ? Slot{ivs.front().start, split} : Slot{split, ivs.back().end};
}

// `minutes` is what gets charged, `deducted` the part of the span outside the chosen shift. The
// texts keep the clock times as entered, even when the slot lies on the next day.
struct HoursResult {
  Slot slot;
  std::int64_t minutes = 0, deducted = 0;
  std::string start_text, end_text;
};

Result<HoursResult> hours_slot(db::Connection& conn, const LeaveInput& in, std::int64_t day_minutes) {
  VEKO_TRY_ASSIGN(double factor, leave_day_weight(conn, in.user_no, in.start_date));
  if (factor <= 0) return fail("休息日或非工作日不可申請時數請假");
  auto s = parse_hhmm_minutes(in.start_time);
  if (!s) return fail("開始時間格式無效");
  auto e = parse_hhmm_minutes(in.end_time);
  if (!e) return fail("結束時間格式無效");
  VEKO_TRY_ASSIGN(auto windows, leave_work_windows(conn, in.user_no, in.start_date));
  // Only a piece ending after 1440 makes the day overnight; a shift ending exactly at midnight
  // does not.
  bool overnight = false;
  if (windows)
    for (const auto& shift : *windows)
      for (const Span& iv : shift) overnight = overnight || iv.end > 1440;
  HoursResult r;
  if (!overnight) {
    if (*e <= *s) return fail("時數請假結束時間須晚於開始時間（非跨夜班別不可跨日）");
    r.slot = {*s, *e};
  } else if (*e <= *s) {
    // The end belongs to the next day: 22:00 to 02:00 becomes 1320–1560. Equal times span 1440
    // minutes.
    r.slot = {*s, *e + 1440};
  } else {
    // Both times may lie after midnight. On a shift of 1320–1800, 01:00 to 03:00 overlaps by 0 as
    // 60–180 but by 120 as 1500–1620, so the later slot wins. A tie stays on the start date.
    const bool later = max_shift_overlap(windows, *s + 1440, *e + 1440) > max_shift_overlap(windows, *s, *e);
    r.slot = later ? Slot{*s + 1440, *e + 1440} : Slot{*s, *e};
  }
  const std::int64_t length = r.slot.end - r.slot.start;
  // The minimum unit is tested on the entered length, breaks included, not on the charged minutes.
  VEKO_TRY_ASSIGN(auto unit, leave_types::leave_min_unit_message(conn, in.leave_type, "hours", length));
  if (unit) return fail(*unit);
  if (windows && !windows->empty()) {
    const std::int64_t overlap = max_shift_overlap(windows, r.slot.start, r.slot.end);
    if (overlap <= 0) return fail("請假時段未落在當日工作時間內（休息時間不計入請假）");
    // Example: 11:30 to 13:30 with a break from 12:00 to 13:00 is 120 long, charges 60 and deducts
    // 60.
    r.minutes = overlap;
    r.deducted = std::max<std::int64_t>(0, length - overlap);
  } else {
    r.minutes = length;
  }
  // Compares charged minutes, so a nine-hour span with an hour of break still fits a 480-minute
  // day. This keeps an hours request at one unit at most.
  if (r.minutes > day_minutes) return fail("單次時數請假不可超過額度換算工作日");
  r.start_text = fmt::format("{:02}:{:02}", *s / 60, *s % 60);
  r.end_text = fmt::format("{:02}:{:02}", *e / 60, *e % 60);
  return r;
}

Result<void> check_request_shape(db::Connection& conn, const LeaveInput& in, NaiveDate start, NaiveDate end) {
  if (end < start) return fail("結束日期不可早於開始日期");
  // A difference of 365 still passes, because both end dates count: 366 days.
  if (end.days - start.days > 365) return fail("單次請假期間最多 366 天");
  VEKO_TRY_ASSIGN(auto type, leave_types::leave_type_by_code(conn, in.leave_type));
  if (!type || !type->enabled) return fail("請假類別無效或目前沒有開放申請");
  const auto& kind = in.duration_kind;
  if (kind != "full_day" && kind != "half_day" && kind != "hours") return fail("請選擇整日、半日或時數");
  if (kind != "full_day" && start != end) return fail("半日或時數請假只能選擇同一天");
  // Hours are left out because their length is known only once hours_slot has placed them.
  if (kind != "hours") {
    VEKO_TRY_ASSIGN(auto unit, leave_types::leave_min_unit_message(conn, in.leave_type, kind, 0));
    if (unit) return fail(*unit);
  }
  VEKO_TRY_ASSIGN(bool staff, conn.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status IN "
                                  "('active','leave_pending') AND person_kind='staff')",
                                  in.user_no));
  if (!staff) return fail("找不到在職人員");
  return {};
}

}  // namespace

Result<std::optional<WorkWindows>> leave_work_windows(db::Connection& conn, std::int64_t user_no,
                                                      std::string_view date) {
  VEKO_TRY_ASSIGN(auto day, attendance_workbench::day_arrangement_for_user_no(conn, user_no, date));
  if (!day) return std::optional<WorkWindows>{};
  WorkWindows windows;
  if (is_work_day(day->arrangement.day_type))
    for (const auto& shift : day->arrangement.shifts) windows.push_back(attendance_workbench::shift_work_pieces(shift));
  return std::optional<WorkWindows>(std::move(windows));
}

// Takes the best shift instead of the sum: for shifts 480–720 and 780–1020, the range 660–840
// gives 60, not 120. Without windows the result is 0.
std::int64_t max_shift_overlap(const std::optional<WorkWindows>& windows, std::int64_t start, std::int64_t end) {
  std::int64_t best = 0;
  if (windows)
    for (const auto& shift : *windows) best = std::max(best, overlap_with(shift, start, end));
  return best;
}

Result<double> leave_day_weight(db::Connection& conn, std::int64_t user_no, std::string_view date) {
  if (!parse_ymd(date)) return fail("日期格式請使用 YYYY-MM-DD");
  VEKO_TRY_ASSIGN(auto day, attendance_workbench::day_arrangement_for_user_no(conn, user_no, date));
  // A date without an arrangement is charged like a work day.
  return !day || is_work_day(day->arrangement.day_type) ? 1.0 : 0.0;
}

Result<LeavePreview> validate_leave_request(db::Connection& conn, const LeaveInput& in) {
  auto start = parse_ymd(in.start_date);
  auto end = parse_ymd(in.end_date);
  if (!start || !end) return fail("日期格式請使用 YYYY-MM-DD");
  VEKO_TRY(check_request_shape(conn, in, *start, *end));
  LeavePreview p;
  // Needed before the slots: hours_slot uses it as its cap, and units are minutes divided by it.
  VEKO_TRY_ASSIGN(p.day_minutes, leave_types::leave_day_minutes(conn));
  Slot slot;
  std::int64_t hours_minutes = 0;
  if (in.duration_kind == "half_day") {
    if (in.part != "am" && in.part != "pm") return fail("請選擇上午或下午");
    VEKO_TRY_ASSIGN(auto windows, leave_work_windows(conn, in.user_no, in.start_date));
    slot = half_day_slot(windows, in.part == "am");
  } else if (in.duration_kind == "hours") {
    VEKO_TRY_ASSIGN(auto h, hours_slot(conn, in, p.day_minutes));
    slot = h.slot;
    hours_minutes = h.minutes;
    p.break_deducted_minutes = h.deducted;
    p.start_time = h.start_text;
    p.end_time = h.end_text;
  } else if (!in.part.empty() || !in.start_time.empty() || !in.end_time.empty()) {
    return fail("整日請假不需要填寫時段");
  }
  // Both ends are included. The walk relies on check_request_shape having refused an end before
  // the start; date_succ giving none ends it with an error.
  for (std::optional<NaiveDate> d = start;; d = date_succ(*d)) {
    if (!d) return fail("日期超出範圍");
    const std::string date = write_date(*d);
    VEKO_TRY_ASSIGN(double factor, leave_day_weight(conn, in.user_no, date));
    double units = factor;
    if (in.duration_kind == "half_day") units = factor > 0 ? 0.5 : 0;
    // 120 minutes of a 480-minute day are 0.25 units. hours_slot has already refused a day of
    // weight 0.
    if (in.duration_kind == "hours") units = static_cast<double>(hours_minutes) / static_cast<double>(p.day_minutes);
    // Days off stay in the plan with 0 units, so `days` has one entry per calendar date.
    p.days.push_back({date, units, static_cast<std::int32_t>(slot.start), static_cast<std::int32_t>(slot.end)});
    p.total_units += units;
    if (units > kUnitEpsilon) ++p.work_days;
    if (*d == *end) break;
  }
  p.calendar_days = p.days.size();
  p.skipped_holidays = p.calendar_days - p.work_days;
  // Hours keep their exact minutes instead of being rounded back from units. Otherwise three dates
  // with one day off give 2.0 × 480 = 960.
  if (in.duration_kind == "hours")
    p.total_minutes = p.work_days > 0 ? hours_minutes : 0;
  else
    p.total_minutes = std::llround(p.total_units * static_cast<double>(p.day_minutes));
  return p;
}

}  // namespace veko::requests
