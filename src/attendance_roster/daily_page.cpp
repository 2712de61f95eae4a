/*
 * Builds two JSON answers as text: one page of people's rows for a date, and one person's month.
 * The daily path checks the date, opens an evaluation context for that single day, lets day_roster
 * choose, count and page the rows, and joins them into the answer. The month path first gathers
 * the person's punches and approved corrections by work date and counts the pending requests. It
 * then evaluates day after day, falling back to the gathered punches where the evaluation gives no
 * record.
 */
#include "attendance_roster/daily_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "attendance_workbench/day_cutoff.h"
#include "attendance_workbench/day_eval.h"
#include "attendance_workbench/eval_context.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"

namespace veko::attendance_roster {
namespace {

using Json = nlohmann::json;

// Returns the text quoted and escaped, ready to paste into a format string. Bytes that are not
// valid UTF-8 become replacement characters, where nlohmann's default handler would throw.
std::string json_string(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

// One work date's punches. They must be in date and time order before raw_day_object runs, because
// it takes the first and last punch from the two ends.
struct RawDay {
  std::vector<RosterPunch> punches;  // date, time, source
};

// The query must alias its table as x and hold one {} for the row filter; ?1 is the user, ?2 and
// ?3 the first and last date. The text arrives as a variable, hence fmt::runtime, so a wrong
// placeholder shows up only when the call runs.
Result<std::int64_t> count_of(db::Connection& conn, const std::string& sql, std::uint32_t user_no,
                              const std::string& from, const std::string& to) {
  return conn.query_value<std::int64_t>(fmt::format(fmt::runtime(sql), db::active_person_row_filter("x")),
                                        static_cast<std::int64_t>(user_no), from, to);
}

// Describes a day that has no evaluated record. A null or empty raw gives zero counts and empty
// times, and a span that cannot be computed leaves observed_minutes at 0.
std::string raw_day_object(const std::string& date, const RawDay* raw) {
  std::int64_t observed = 0;
  std::string first, last;
  std::size_t count = 0;
  if (raw && !raw->punches.empty()) {
    count = raw->punches.size();
    first = raw->punches.front().time;
    last = raw->punches.back().time;
    if (auto span = observed_span_minutes(date, raw->punches)) observed = *span;
  }
  return fmt::format(
      R"({{"date":"{}","day_type":"未排班","source":"","shift":null,"punch_count":{},"observed_minutes":{},)"
      R"("first":{},"last":{},"status":{}}})",
      date, count, observed, json_string(first), json_string(last), json_string(count > 0 ? "未排班有打卡" : "未排班"));
}

}  // namespace

Result<std::string> workbench_daily_page(db::Connection& conn, const RosterQuery& q) {
  attendance_workbench::EvalScope scope;
  auto day = parse_ymd(q.date);
  if (!day || q.date.size() != 10) return fail("日期格式請使用 YYYY-MM-DD");
  auto ctx = attendance_workbench::new_eval_context(conn, *day, *day);
  VEKO_TRY_ASSIGN(RosterPage page, day_roster(conn, ctx, q));
  std::string rows;
  for (const Json& r : page.rows) {
    if (!rows.empty()) rows += ',';
    rows += r.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // The summary and the rows are already JSON text, so they go in without quotes or escaping.
  return fmt::format(
      R"({{"ok":true,"date":"{}","period_closed":{},"total":{},"matched_total":{},"page":{},"page_size":{},)"
      R"("summary":{},"rows":[{}]}})",
      page.date, page.period_closed, page.total, page.matched_total, page.page, page.page_size, page.summary, rows);
}

Result<std::string> daily_board_page(db::Connection& conn, const std::string& date, const std::string& name_filter,
                                     const std::string& row_filter, std::size_t page,
                                     std::optional<std::int64_t> team_account, bool finished) {
  RosterQuery q;
  q.date = date;
  q.name_filter = name_filter;
  q.row_filter = row_filter;
  q.page = page;
  q.team_account = team_account;
  q.finished = finished;
  return workbench_daily_page(conn, q);
}

Result<std::string> attendance_daily_summary(db::Connection& conn, const std::string& date) {
  return daily_board_page(conn, date, "", "all", 1, std::nullopt, false);
}

Result<std::string> person_month_days(db::Connection& conn, std::uint32_t user_no, const std::string& month) {
  attendance_workbench::EvalScope scope;
  VEKO_TRY_ASSIGN(const auto range, parse_year_month(month));
  const auto [from, to] = range;
  VEKO_TRY_ASSIGN(const std::string cutoff, attendance_workbench::load_day_cutoff(conn));
  // The account must be staff with status active or leave_pending; otherwise the call ends here,
  // before any punch is read.
  VEKO_TRY_ASSIGN(const bool usable,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status "
                                         "IN ('active','leave_pending') AND person_kind='staff')",
                                         static_cast<std::int64_t>(user_no)));
  if (!usable) return fail("此員工帳號目前無法使用");
  const std::string from_text = write_date(from), to_text = write_date(to);
  // The punch query reaches past the month because early punches count for the day before: with a
  // cutoff of 04:00, a punch at 01:30 on 1 June belongs to 31 May.
  auto before = date_pred(from);
  auto after = date_succ(to);
  if (!before || !after) return fail("月份超出範圍");

  std::map<std::string, RawDay> raw;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT date,time,COALESCE(source,'') FROM punches WHERE user_no=?1 AND "
                                        "date>=?2 AND date<=?3 ORDER BY date,time"));
  st.bind_all(static_cast<std::int64_t>(user_no), write_date(*before), write_date(*after));
  // The row callback returns nothing, so it reports a malformed date through this flag, and a
  // single one fails the whole month after the loop.
  bool bad_date = false;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    const std::string date = r.text(0), time = r.text(1);
    auto d = parse_ymd(date);
    if (!d || date.size() != 10) {
      bad_date = true;
      return;
    }
    // Only the map key moves to the previous date. The punch keeps its own calendar date, which
    // the span calculation needs to place it after midnight.
    std::string work = date;
    if (time <= cutoff) work = write_date(*date_pred(*d));
    if (work < from_text || work > to_text) return;
    raw[work].punches.push_back({date, time.substr(0, 5), r.text(2), ""});
  }));
  if (bad_date) return fail("日期格式請使用 YYYY-MM-DD");
  // Corrections carry their work date, so the cutoff is not applied to them and the query needs no
  // extra days.
  VEKO_TRY_ASSIGN(auto fix, conn.prepare(fmt::format(
                                "SELECT c.id,c.work_date,c.punch_date,c.punch_time,c.punch_kind FROM "
                                "attendance_corrections c WHERE c.user_no=?1 AND c.work_date>=?2 AND c.work_date<=?3 "
                                "AND c.status='approved' AND {} ORDER BY c.work_date,c.punch_date,c.punch_time",
                                db::active_person_row_filter("c"))));
  fix.bind_all(static_cast<std::int64_t>(user_no), from_text, to_text);
  VEKO_TRY(fix.each_row([&](db::Statement& r) {
    raw[r.text(1)].punches.push_back(
        {r.text(2), r.text(3).substr(0, 5),
         fmt::format("人工補登 #{}（{}）", r.int64(0), r.text(4) == "in" ? "上班卡" : "下班卡"), ""});
  }));
  std::size_t raw_punches = 0;
  for (auto& [d, day] : raw) {
    // Corrections were appended behind the recorded punches. Sorting puts them in their place, and
    // a stable sort keeps a recorded punch ahead of a correction with the same date and time.
    std::stable_sort(day.punches.begin(), day.punches.end(), [](const RosterPunch& a, const RosterPunch& b) {
      return std::tie(a.date, a.time) < std::tie(b.date, b.time);
    });
    raw_punches += day.punches.size();
  }
  VEKO_TRY_ASSIGN(auto corrections,
                  count_of(conn, "SELECT COUNT(*) FROM attendance_corrections x WHERE x.user_no=?1 AND "
                                 "x.work_date>=?2 AND x.work_date<=?3 AND x.status='pending' AND {}",
                           user_no, from_text, to_text));
  VEKO_TRY_ASSIGN(auto overtime,
                  count_of(conn, "SELECT COUNT(*) FROM attendance_overtime_requests x WHERE x.user_no=?1 AND "
                                 "x.work_date>=?2 AND x.work_date<=?3 AND x.status='pending' AND {}",
                           user_no, from_text, to_text));
  // Leave covers a range of dates, so it counts when it overlaps the month: 29 April to 2 May
  // counts for April and for May.
  VEKO_TRY_ASSIGN(auto leave,
                  count_of(conn, "SELECT COUNT(*) FROM attendance_leave_requests x WHERE x.user_no=?1 AND "
                                 "x.start_date<=?3 AND x.end_date>=?2 AND x.status='pending' AND {}",
                           user_no, from_text, to_text));

  auto ctx = attendance_workbench::new_eval_context(conn, from, to, user_no);
  std::vector<std::string> days;
  // The successor can be dereferenced even on the last day, because `after` was checked above.
  for (NaiveDate d = from; d.days <= to.days; d = *date_succ(d)) {
    const std::string date = write_date(d);
    VEKO_TRY_ASSIGN(auto record, attendance_workbench::evaluate_person_day(ctx, user_no, date));
    if (record) {
      days.push_back(record->dump(-1, ' ', false, Json::error_handler_t::replace));
    } else {
      auto it = raw.find(date);
      days.push_back(raw_day_object(date, it == raw.end() ? nullptr : &it->second));
    }
  }
  std::reverse(days.begin(), days.end());
  std::string joined;
  for (const std::string& d : days) joined += (joined.empty() ? "" : ",") + d;
  // active_days is the size of the map. Entries appear only when a punch is added, so dates
  // without punches are not counted.
  return fmt::format(
      R"({{"ok":true,"month":{},"from":"{}","to":"{}","summary":{{"raw_punches":{},"active_days":{},)"
      R"("pending_corrections":{},"pending_overtime":{},"pending_leave":{},"pending_total":{}}},"days":[{}]}})",
      json_string(month), from_text, to_text, raw_punches, raw.size(), corrections, overtime, leave,
      corrections + overtime + leave, joined);
}

}  // namespace veko::attendance_roster
