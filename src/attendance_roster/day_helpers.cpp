/*
 * Turns clock texts into minutes counted from midnight of the evaluated day, so that a shift
 * running past midnight can be compared with plain numbers. The window functions then pick from
 * such minutes, while the month matrix takes finished day cells and fills its gaps. Nothing is
 * kept between calls.
 */
#include "attendance_roster/day_helpers.h"

#include <algorithm>
#include <cmath>

#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko::attendance_roster {
namespace {

// Accepts exactly two digits, a colon and two digits from 00:00 to 23:59: "09:05" gives 545, while
// "9:05" and "24:00" give nothing.
std::optional<std::int64_t> hhmm_minutes(const std::string& t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return std::nullopt;
  const int h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

// Placeholder cell for a day without a record, so that each row of the matrix has a cell for every
// day.
nlohmann::json filler(const std::string& date) {
  return {{"date", date},   {"code", "unassigned"}, {"status", "非在職／無紀錄"}, {"late", 0},
          {"early", 0},     {"ot", 0},              {"worked", 0},              {"leave_units", 0},
          {"pending", false}, {"leave_label", ""},  {"first", ""},              {"last", ""}};
}

}  // namespace

// "00:30" on next_date gives 1470. Any other date is taken as the evaluated day, so callers must
// pass only punches from these two dates.
std::optional<std::int64_t> punch_axis_minute(const DayPunch& p, const std::string& next_date) {
  auto m = hhmm_minutes(p.time);
  if (!m) return std::nullopt;
  return p.date == next_date ? *m + 1440 : *m;
}

// Returns the first usable punch in list order, not the smallest minute, so the list must be in
// time order. Unreadable times and other dates are skipped.
std::optional<std::int64_t> first_punch_on_axis(const std::vector<DayPunch>& punches, const std::string& date,
                                                const std::string& next_date) {
  for (const auto& p : punches) {
    auto m = hhmm_minutes(p.time);
    if (!m) continue;
    if (p.date == date) return *m;
    if (p.date == next_date) return *m + 1440;
  }
  return std::nullopt;
}

// Takes its own copy, so sorting does not disturb the caller's list.
std::int64_t worked_span(std::vector<std::int64_t> minutes) {
  if (minutes.size() < 2) return 0;
  std::sort(minutes.begin(), minutes.end());
  return std::max<std::int64_t>(0, minutes.back() - minutes.front());
}

// Both bounds are inclusive. A first segment of 540 to 1080 with window 60 and flex 30 accepts 480
// to 1170; flex extends only the end.
std::vector<std::int64_t> flexible_window_punches(const std::vector<std::int64_t>& minutes,
                                                  const attendance_workbench::Shift& shift) {
  std::vector<std::int64_t> out;
  if (shift.flex <= 0 || shift.segments.empty()) return out;
  const auto& first = shift.segments.front();
  for (auto m : minutes)
    if (m >= first.start - shift.window && m <= first.end + shift.window + shift.flex) out.push_back(m);
  std::sort(out.begin(), out.end());
  return out;
}

// Leaving out the upper bound gives a punch on the border of two adjoining windows to the later
// one only. The last segment has no successor, so it keeps that punch. Input order is preserved.
std::vector<std::int64_t> segment_window_punches(const std::vector<std::int64_t>& minutes, std::int64_t lower,
                                                 std::int64_t upper, bool last_segment) {
  std::vector<std::int64_t> out;
  for (auto m : minutes)
    if (m >= lower && (m < upper || (last_segment && m == upper))) out.push_back(m);
  return out;
}

// The first matching row wins, so the order of rows decides between overlapping assignments. A
// null or empty ends_on means no end. The pointer refers into rows and is null when nothing
// matches.
const attendance_workbench::PlanAssignmentRow* plan_assignment_in_force(
    const std::vector<attendance_workbench::PlanAssignmentRow>& rows, const std::string& date) {
  for (const auto& r : rows)
    if (r.starts_on <= date && (!r.ends_on || r.ends_on->empty() || *r.ends_on >= date)) return &r;
  return nullptr;
}

std::vector<nlohmann::json> month_matrix_totals(const std::vector<std::int64_t>& user_nos,
                                                const std::map<std::int64_t, MonthRecord>& records,
                                                const std::string& first_day, int days_in_month) {
  std::vector<nlohmann::json> out;
  const auto first = parse_ymd(first_day);
  for (auto user_no : user_nos) {
    auto it = records.find(user_no);
    if (it == records.end()) continue;
    const MonthRecord& r = it->second;
    nlohmann::json days = nlohmann::json::array();
    for (int i = 0; i < days_in_month; ++i) {
      if (i < static_cast<int>(r.cells.size()) && r.cells[i]) {
        days.push_back(*r.cells[i]);
        continue;
      }
      // An unreadable first_day does not stop the matrix; its filler cells just carry an empty
      // date.
      auto d = first ? date_plus_days(*first, i) : std::nullopt;
      days.push_back(filler(d ? write_date(*d) : std::string()));
    }
    const nlohmann::json summary = {{"ok_days", r.ok_days},         {"late_minutes", r.late_minutes},
                                    {"early_minutes", r.early_minutes}, {"absent_days", r.absent_days},
                                    {"ot_minutes", r.ot_minutes},   {"pending_count", r.pending_count},
                                    {"leave_units", std::round(r.leave_units * 100.0) / 100.0}};
    out.push_back({{"user_no", user_no}, {"name", r.name}, {"days", std::move(days)}, {"summary", summary}});
  }
  return out;
}

}  // namespace veko::attendance_roster
