/*
 * Produces two JSON texts from the punch tables. month_page assigns punches to attendance dates by
 * the day cutoff, sums them per person, filters and pages the people, and then lets pending_list
 * add the waiting requests and their counts. Its statements share one parameter layout, set by
 * bind_scope: first date, last date and the optional approver account that team_condition tests.
 * recent_punch_summary is independent of this and works on plain calendar dates.
 */
#include "attendance_roster/month_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "attendance_requests/approver_graph.h"
#include "attendance_requests/leave_list.h"
#include "attendance_requests/leave_requests.h"
#include "attendance_roster/day_roster.h"
#include "attendance_workbench/day_cutoff.h"
#include "attendance_workbench/documents.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::attendance_roster {
namespace {

using Ordered = nlohmann::ordered_json;

// Invalid UTF-8 in stored names or reasons is replaced instead of making the serializer throw.
std::string dump(const Ordered& v) { return v.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

// ?3: the approver account, else NULL; the condition on alias x.
std::string team_condition(std::string_view alias) {
  return fmt::format("(?3 IS NULL OR EXISTS(SELECT 1 FROM temp.approval_team t WHERE t.account_id=?3 AND "
                     "t.user_no={}.user_no))",
                     alias);
}

void bind_scope(db::Statement& st, const std::string& from, const std::string& to,
                std::optional<std::int64_t> team) {
  st.bind(1, from).bind(2, to);
  if (team)
    st.bind(3, *team);
  else
    st.bind(3, nullptr);
}

// The set holds each attendance date once and in order, so its size is the number of active days
// and its ends are the first and last date.
struct PersonCount {
  std::string name;
  std::int64_t punches = 0;
  std::set<std::string> days;
};

// Reads hours and minutes and ignores what follows: "08:30" and "08:30:15" both give 510. Text
// without leading digits or a colon gives 0.
std::int64_t minutes_of(const std::string& t) {
  std::int64_t h = 0, m = 0;
  std::size_t i = 0;
  for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) h = h * 10 + (t[i] - '0');
  if (i < t.size() && t[i] == ':')
    for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) m = m * 10 + (t[i] - '0');
  return h * 60 + m;
}

// Returns the requests and writes their counts into summary. The counts come from separate queries
// because each list stops at 300 rows; with 450 waiting corrections the list holds 300 and the
// count says 450.
Result<Ordered> pending_list(db::Connection& conn, const std::string& from, const std::string& to,
                             std::optional<std::int64_t> team, Ordered& summary) {
  const std::string scope = db::active_person_row_filter("x") + " AND " + team_condition("x");
  Ordered list = Ordered::array();
  std::int64_t counts[3] = {0, 0, 0};
  // The three queries must keep id, user number, name, stage and reason in columns 0, 1, 2, 5 and
  // 8, since the shared code after the branches reads them there. Leave is chosen by overlap, so a
  // request from 30 January to 2 February appears in both months.
  const std::string sqls[3] = {
      "SELECT x.id,x.user_no,COALESCE(u.name,''),x.work_date,x.work_date,x.stage,x.punch_time,x.punch_kind,x.reason "
      "FROM attendance_corrections x LEFT JOIN users u ON u.user_no=x.user_no WHERE x.work_date>=?1 AND "
      "x.work_date<=?2 AND x.status='pending' AND " + scope + " ORDER BY x.work_date,x.id LIMIT 300",
      "SELECT x.id,x.user_no,COALESCE(u.name,''),x.work_date,x.work_date,x.stage,x.start_time,x.end_time,x.reason "
      "FROM attendance_overtime_requests x LEFT JOIN users u ON u.user_no=x.user_no WHERE x.work_date>=?1 AND "
      "x.work_date<=?2 AND x.status='pending' AND " + scope + " ORDER BY x.work_date,x.id LIMIT 300",
      "SELECT x.id,x.user_no,COALESCE(u.name,''),x.start_date,x.end_date,x.stage,x.leave_type,x.duration_kind,"
      "x.reason,x.part,x.start_time,x.end_time FROM attendance_leave_requests x LEFT JOIN users u ON "
      "u.user_no=x.user_no WHERE x.start_date<=?2 AND x.end_date>=?1 AND x.status='pending' AND " + scope +
          " ORDER BY x.start_date,x.id LIMIT 300",
  };
  const char* count_sqls[3] = {
      "SELECT COUNT(*) FROM attendance_corrections x WHERE x.work_date>=?1 AND x.work_date<=?2 AND "
      "x.status='pending' AND ",
      "SELECT COUNT(*) FROM attendance_overtime_requests x WHERE x.work_date>=?1 AND x.work_date<=?2 AND "
      "x.status='pending' AND ",
      "SELECT COUNT(*) FROM attendance_leave_requests x WHERE x.start_date<=?2 AND x.end_date>=?1 AND "
      "x.status='pending' AND ",
  };
  std::map<std::string, std::string> labels;
  for (int k = 0; k < 3; ++k) {
    VEKO_TRY_ASSIGN(auto c, conn.prepare(count_sqls[k] + scope));
    bind_scope(c, from, to, team);
    VEKO_TRY(c.step());
    counts[k] = c.int64(0);
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sqls[k]));
    bind_scope(st, from, to, team);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      Ordered item;
      if (k == 0) {
        item = {{"kind", "補登"}, {"kind_code", "correction"}, {"date", r.text(3)}, {"work_date", r.text(3)},
                {"detail", fmt::format("{} {}", r.text(6), r.text(7) == "in" ? "上班卡" : "下班卡")}};
      } else if (k == 1) {
        item = {{"kind", "加班"}, {"kind_code", "overtime"}, {"date", r.text(3)}, {"work_date", r.text(3)},
                {"detail", fmt::format("{}–{}", r.text(6), r.text(7))}};
      } else {
        // The label is looked up once per leave type and reused for later rows.
        auto [it, fresh] = labels.try_emplace(r.text(6));
        if (fresh) it->second = leave_types::leave_type_label(conn, r.text(6));
        item = {{"kind", "請假"}, {"kind_code", "leave"}, {"date", fmt::format("{}–{}", r.text(3), r.text(4))},
                {"work_date", r.text(3)},
                {"detail", requests::format_leave_span_label(it->second, r.text(7), r.text(9), r.text(10), r.text(11))}};
      }
      item["id"] = r.int64(0);
      item["user_no"] = r.int64(1);
      item["name"] = r.text(2);
      item["stage"] = r.int64(5);
      item["reason"] = r.text(8);
      list.push_back(std::move(item));
    }));
  }
  summary["pending_corrections"] = counts[0];
  summary["pending_overtime"] = counts[1];
  summary["pending_leave"] = counts[2];
  summary["pending_total"] = counts[0] + counts[1] + counts[2];
  return list;
}

}  // namespace

Result<std::string> month_page(db::Connection& conn, const std::string& month, const std::string& name_filter,
                               std::size_t page, std::optional<std::int64_t> team_account) {
  // Has to precede the statements below, whose team condition names temp.approval_team even when
  // no account is bound.
  VEKO_TRY(requests::fill_approval_team_table(conn, team_account.has_value()));
  VEKO_TRY_ASSIGN(const auto range, parse_year_month(month));
  VEKO_TRY_ASSIGN(const std::string cutoff, attendance_workbench::load_day_cutoff(conn));
  // Punches are read beyond the month's edges because the cutoff can move one to the previous
  // date: an early punch on the first day of the next month belongs to this month's last day.
  auto before = date_pred(range.first);
  auto after = date_succ(range.second);
  if (!before || !after) return fail("月份超出範圍");
  const std::string from = write_date(range.first), to = write_date(range.second);
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT p.user_no,COALESCE(u.name,''),COALESCE(u.employment_status,''),"
                                        "p.date,p.time,u.user_no IS NULL FROM punches p LEFT JOIN users u ON "
                                        "u.user_no=p.user_no WHERE p.date>=?1 AND p.date<=?2 AND "
                                        "COALESCE(u.person_kind,'staff')='staff' AND " + team_condition("p")));
  bind_scope(st, write_date(*before), write_date(*after), team_account);
  std::int64_t raw = 0, orphans = 0;
  std::map<std::int64_t, PersonCount> people;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    std::string date = r.text(3);
    // A punch at or before the cutoff counts for the day before. With a cutoff of "05:00", one at
    // "02:10" on 1 March moves to the last day of February, and one at "02:10" on the 1st of this
    // month drops out at the range check below.
    if (r.text(4) <= cutoff)
      if (auto d = parse_ymd(date); d && date_pred(*d)) date = write_date(*date_pred(*d));
    if (date < from || date > to) return;
    ++raw;
    const std::string status = r.text(2);
    // No user row exists for this punch. It is in the raw count but gets no person entry, and it
    // is reported as an orphan only when no team is selected.
    if (r.int64(5) != 0) {
      if (!team_account) ++orphans;
      return;
    }
    // Punches of staff with any other status remain in the raw count, although these people get no
    // row.
    if (status != "active" && status != "leave_pending") return;
    PersonCount& p = people[r.int64(0)];
    p.name = r.text(1);
    ++p.punches;
    p.days.insert(date);
  }));
  std::string q = name_filter;
  q.erase(0, q.find_first_not_of(" \t\r\n"));
  q.erase(q.find_last_not_of(" \t\r\n") + 1);
  std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<Ordered> rows;
  for (const auto& [u, p] : people) {
    std::string name = p.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Plain substring search on name or number, without the "#12" form that the month matrix
    // accepts. It narrows the rows and their total, but not the people_with_punches figure.
    if (!q.empty() && name.find(q) == std::string::npos && std::to_string(u).find(q) == std::string::npos) continue;
    // Reading both ends of the set is valid because an entry in people is created together with
    // its first date.
    rows.push_back({{"user_no", u}, {"name", p.name}, {"punch_count", p.punches}, {"active_days", p.days.size()},
                    {"first_punch_date", *p.days.begin()}, {"last_punch_date", *p.days.rbegin()}});
  }
  const std::size_t pages = std::max<std::size_t>(1, (rows.size() + kRosterPageSize - 1) / kRosterPageSize);
  page = std::min(std::max<std::size_t>(page, 1), pages);
  Ordered page_rows = Ordered::array();
  // Moving elements out leaves the size of rows unchanged, so it still gives the right total for
  // the answer.
  for (std::size_t k = (page - 1) * kRosterPageSize; k < rows.size() && k < page * kRosterPageSize; ++k)
    page_rows.push_back(std::move(rows[k]));
  Ordered summary{{"raw_punches", raw}, {"people_with_punches", people.size()}, {"orphan_punches", orphans}};
  // Must run before the answer is built, because it adds the pending counts to summary, which is
  // copied there.
  VEKO_TRY_ASSIGN(Ordered pending, pending_list(conn, from, to, team_account, summary));
  const Ordered answer{{"ok", true},       {"month", month},   {"from", from},
                       {"to", to},         {"summary", summary}, {"total", rows.size()},
                       {"page", page},     {"page_size", kRosterPageSize}, {"rows", std::move(page_rows)},
                       {"pending", std::move(pending)}};
  return dump(answer);
}

// Groups by the punch's own calendar date, without the cutoff used in month_page, so a punch at
// 02:00 stays on its date. Punches without a user row are included with an empty name.
Result<std::string> recent_punch_summary(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT p.date,p.user_no,COALESCE(u.name,''),MIN(p.time),MAX(p.time),COUNT(*) "
                                        "FROM punches p LEFT JOIN users u ON u.user_no=p.user_no GROUP BY "
                                        "p.date,p.user_no ORDER BY p.date DESC,p.user_no ASC LIMIT ?1"));
  st.bind_all(200);
  std::string out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    const std::string in = r.text(3), last = r.text(4);
    // The span from earliest to latest punch, breaks included: "08:30" to "17:45" is 1065 - 510 =
    // 555 minutes, shown as 9.25. A single punch gives 0.00.
    const double hours = static_cast<double>(minutes_of(last) - minutes_of(in)) / 60.0;
    out += fmt::format(R"({}{{"date":{},"user_no":{},"name":{},"in":{},"out":{},"count":{},"hours":{:.2f}}})",
                       out.empty() ? "" : ",", dump(r.text(0)), r.int64(1), dump(r.text(2)), dump(in), dump(last),
                       r.int64(5), hours);
  }));
  return "[" + out + "]";
}

}  // namespace veko::attendance_roster
