/*
 * Builds the month grid as JSON text: a header for each date and, for one page of people, a coded
 * cell per date plus month totals. month_matrix gathers the month's people through month_people,
 * filters them by name and cuts out the page before it asks day_roster for each date.
 * month_cell_code turns a returned row into a code, on which count_cell bases the totals and
 * cell_of the visible cell. One evaluation context is shared by all dates of the month.
 */
#include "attendance_roster/month_matrix.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "attendance_requests/approver_graph.h"
#include "attendance_roster/day_helpers.h"
#include "attendance_roster/day_roster.h"
#include "attendance_roster/roster_inputs.h"
#include "attendance_roster/row_fields.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko::attendance_roster {
namespace {

using Json = nlohmann::json;

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return s == w; });
}

const char* kWeekdays[] = {"一", "二", "三", "四", "五", "六", "日"};

// Adds the row's figures to the person's totals by its code.
void count_cell(MonthRecord& r, const std::string& code, const Json& row) {
  const std::string status = row_text(row, "status");
  r.ot_minutes += row_int(row, "overtime_approved_minutes");
  r.pending_count += row_int(row, "pending_corrections") + row_int(row, "overtime_pending") + row_int(row, "leave_pending");
  r.leave_units += row_real(row, "leave_approved_units");
  if (code == "absent") ++r.absent_days;
  const bool late = row_int(row, "late_minutes") > 0 || row_int(row, "early_minutes") > 0 ||
                    status.find("遲到") != std::string::npos || status.find("早退") != std::string::npos;
  // The code "late" also marks unscheduled or rest-day punches without matching overtime, so
  // lateness is tested again here. A "休息日有打卡" row with no late or early minutes and no approved
  // overtime is coded late but adds no ok day.
  if (code == "late" && late) {
    ++r.ok_days;
    r.late_minutes += row_int(row, "late_minutes");
    r.early_minutes += row_int(row, "early_minutes");
  }
  // month_cell_code falls through to "ok" for statuses it does not list, so an "ok" row counts
  // only with observed minutes or one of these three statuses.
  if (code == "ot" || (code == "ok" && (row_int(row, "observed_minutes") > 0 ||
                                        one_of(status, {"正常", "已打卡", "進行中"}))))
    ++r.ok_days;
}

Json cell_of(const std::string& date, const std::string& code, const Json& row) {
  const std::int64_t pending =
      row_int(row, "pending_corrections") + row_int(row, "overtime_pending") + row_int(row, "leave_pending");
  return {{"date", date},
          {"code", code},
          {"status", row_text(row, "status")},
          {"late", row_int(row, "late_minutes")},
          {"early", row_int(row, "early_minutes")},
          {"ot", row_int(row, "overtime_approved_minutes")},
          {"worked", row_int(row, "observed_minutes")},
          {"leave_units", row_real(row, "leave_approved_units")},
          {"leave_label", row_text(row, "leave_label")},
          {"pending", pending > 0},
          {"first", row_text(row, "first")},
          {"last", row_text(row, "last")}};
}

// The month's people by name: everyone the board lists on some date of it.
Result<std::vector<RosterPerson>> month_people(db::Connection& conn, attendance_workbench::EvalContext& ctx,
                                               NaiveDate from, NaiveDate to) {
  // The SQL of roster_people names temp.approval_team even when no team is given, and SQLite
  // resolves table names while preparing, so this has to run before the loop.
  VEKO_TRY(requests::fill_approval_team_table(conn, false));
  std::map<std::int64_t, std::string> seen;
  // The unchecked dereference in the step relies on day_window, which has already returned an
  // error if the date has no successor.
  for (NaiveDate d = from; d.days <= to.days; d = *date_succ(d)) {
    VEKO_TRY_ASSIGN(const DayWindow w, day_window(ctx, d));
    VEKO_TRY_ASSIGN(auto people, roster_people(conn, w, true, std::nullopt));
    for (auto& p : people) seen.try_emplace(p.user_no, std::move(p.name));
  }
  std::vector<RosterPerson> out;
  for (auto& [u, name] : seen) out.push_back({u, std::move(name)});
  std::stable_sort(out.begin(), out.end(), [](const RosterPerson& a, const RosterPerson& b) {
    return std::tie(a.name, a.user_no) < std::tie(b.name, b.user_no);
  });
  return out;
}

bool name_kept(const std::string& filter, const RosterPerson& p) {
  std::string f = filter;
  f.erase(0, f.find_first_not_of(" \t\r\n"));
  f.erase(f.find_last_not_of(" \t\r\n") + 1);
  std::transform(f.begin(), f.end(), f.begin(), [](unsigned char c) { return std::tolower(c); });
  if (f.empty()) return true;
  // "#" with one to ten digits means exactly that user number; the length limit keeps stoull in
  // range. "#12" finds only 12, while plain "12" goes to the substring search below and also finds
  // 112.
  if (f.size() > 1 && f[0] == '#' && f.size() <= 11 &&
      std::all_of(f.begin() + 1, f.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::stoull(f.substr(1)) == static_cast<unsigned long long>(p.user_no);
  std::string name = p.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return fmt::format("{} {}", p.user_no, name).find(f) != std::string::npos;
}

}  // namespace

// The order of the tests decides the code, since the first match wins. For past dates the absent
// statuses come before leave, so "請假日有打卡" gives "absent" even with approved leave units. Future
// dates can only become leave, rest, unassigned or future.
std::string month_cell_code(const Json& row, bool past) {
  const std::string status = row_text(row, "status"), day_type = row_text(row, "day_type");
  const bool leave = row_real(row, "leave_approved_units") > 0 || status == "請假";
  if (!past) {
    if (leave) return "leave";
    if (one_of(status, {"休息日", "國定假日", "休假"}) || one_of(day_type, {"休息日", "國定假日"})) return "rest";
    return status == "未排班" ? "unassigned" : "future";
  }
  if (one_of(status, {"請假日有打卡", "未打卡", "部分未打卡", "部分請假", "缺上班卡", "缺下班卡", "班別待確認",
                      "多段打卡待覆核"}))
    return "absent";
  if (leave) return "leave";
  if (row_int(row, "late_minutes") > 0 || row_int(row, "early_minutes") > 0 ||
      status.find("遲到") != std::string::npos || status.find("早退") != std::string::npos)
    return "late";
  const std::int64_t ot = row_int(row, "overtime_approved_minutes");
  // Approved overtime counts here only if it overlaps observed time: 60 approved minutes with an
  // overlap of 0 give "late", with an overlap of 30 "ot".
  if (one_of(status, {"未排班有打卡", "休息日有打卡"}))
    return ot >= 1 && row_int(row, "overtime_approved_observed_overlap_minutes") > 0 ? "ot" : "late";
  if (ot > 0) return "ot";
  if (one_of(status, {"休息日", "國定假日", "休假"})) return "rest";
  // A rest day type yields "rest" only when nothing was observed; a holiday with 480 observed
  // minutes and status "正常" ends as "ok".
  if (one_of(day_type, {"休息日", "國定假日", "rest", "rest_day", "holiday"}) && row_int(row, "observed_minutes") == 0)
    return "rest";
  if (status == "未排班") return "unassigned";
  if (status == "尚未上班") return "future";
  return "ok";
}

Result<std::string> month_matrix(db::Connection& conn, const std::string& month, const std::string& name_filter,
                                 std::size_t page) {
  VEKO_TRY_ASSIGN(const auto range, parse_year_month(month));
  const auto [from, to] = range;
  auto ctx = attendance_workbench::new_eval_context(conn, from, to);
  ctx.summary_rows = true;
  VEKO_TRY_ASSIGN(const DateTime now, now_utc());
  const NaiveDate today = local_date_of(now);
  VEKO_TRY_ASSIGN(auto everyone, month_people(conn, ctx, from, to));
  std::erase_if(everyone, [&](const RosterPerson& p) { return !name_kept(name_filter, p); });
  // Rounds up after filtering, so 250 matching people give (250 + 99) / 100 = 3 pages. With nobody
  // left there is still page 1, and the requested page is clamped into this range.
  const std::size_t pages = std::max<std::size_t>(1, (everyone.size() + kRosterPageSize - 1) / kRosterPageSize);
  page = std::min(std::max<std::size_t>(page, 1), pages);
  std::vector<std::int64_t> order;
  std::set<std::int64_t> only;
  std::map<std::int64_t, MonthRecord> records;
  const int days = static_cast<int>(to.days - from.days + 1);
  for (std::size_t k = (page - 1) * kRosterPageSize; k < everyone.size() && k < page * kRosterPageSize; ++k) {
    order.push_back(everyone[k].user_no);
    only.insert(everyone[k].user_no);
    MonthRecord& r = records[everyone[k].user_no];
    r.name = everyone[k].name;
    r.cells.resize(days);
  }
  Json headers = Json::array();
  for (int i = 0; i < days; ++i) {
    auto d = date_plus_days(from, i);
    if (!d) return fail("月份日期超出範圍");
    const std::string date = write_date(*d);
    const unsigned wd = weekday_of(*d);  // 0 = Monday
    headers.push_back({{"date", date}, {"day", d->days - from.days + 1}, {"weekday", kWeekdays[wd % 7]},
                       {"weekend", wd % 7 >= 5}, {"future", d->days > today.days}});
    if (only.empty()) continue;
    RosterQuery q;
    q.date = date;
    q.row_filter = "all";
    // Must agree with month_people, which lists people with day_over set; otherwise former staff
    // could be on the page without getting their rows.
    q.finished = true;
    q.all_rows = true;
    q.only = &only;
    VEKO_TRY_ASSIGN(auto board, day_roster(conn, ctx, q));
    for (const Json& row : board.rows) {
      auto u = row.find("user_no");
      if (u == row.end() || !u->is_number_integer() || u->get<std::int64_t>() < 0) continue;
      auto it = records.find(u->get<std::int64_t>());
      if (it == records.end()) continue;
      const bool past = d->days <= today.days;
      const std::string code = month_cell_code(row, past);
      // Future dates get a cell but stay out of the totals; today already counts.
      if (past) count_cell(it->second, code, row);
      it->second.cells[i] = cell_of(date, code, row);
    }
  }
  Json answer = {{"ok", true},
                 {"month", month},
                 {"page", page},
                 {"page_size", kRosterPageSize},
                 {"total", everyone.size()},
                 {"days", std::move(headers)},
                 {"people", month_matrix_totals(order, records, write_date(from), days)}};
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veko::attendance_roster
