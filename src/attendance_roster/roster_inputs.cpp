/*
 * Loads what a day board needs for one date, each kind of data with a query over all people
 * instead of one per person. day_window comes first: it fixes the date, its neighbours and the
 * cutoff that roster_people, evaluation_set and roster_punches work with, while the leave,
 * overtime and correction loaders take just the date. The per-person results are maps keyed by
 * user number in which people without data are absent, so a missing key means nothing was found.
 * Group membership is kept in the evaluation context for later calls.
 */
#include "attendance_roster/roster_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "attendance_groups/resolution.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::attendance_roster {
namespace {

// A punch of user u lies in D's window: date D after the cutoff, or D+1 up to it.
constexpr std::string_view kWindow =
    "((p.date=?1 AND p.time>?3) OR (p.date=?2 AND p.time<=?3))";

// Drops seconds, so "08:30:15" becomes "08:30"; shorter text stays as it is.
std::string hhmm(const std::string& time) { return time.substr(0, 5); }

}  // namespace

Result<DayWindow> day_window(attendance_workbench::EvalContext& ctx, NaiveDate d) {
  DayWindow w;
  w.date = write_date(d);
  auto next = date_succ(d);
  if (!next) return fail("日期超出範圍");
  w.next_date = write_date(*next);
  auto prev = date_pred(d);
  // The first representable date has no predecessor and stands in for it, whereas a missing
  // successor is an error because the punch window needs the next date.
  w.prev_date = prev ? write_date(*prev) : w.date;
  VEKO_TRY_ASSIGN(w.cutoff, attendance_workbench::context_day_cutoff(ctx));
  return w;
}

Result<std::vector<RosterPerson>> roster_people(db::Connection& conn, const DayWindow& w, bool day_over,
                                                std::optional<std::int64_t> team_account) {
  const std::string active = db::active_person_row_filter("x");
  // Current staff are listed in any case. Former staff appear only when ?4 is 1 and the date shows
  // activity: an assignment covering it, a published day, a punch in the window or a request. The
  // window text is inserted as {0} and brings its own ?1 to ?3 and the alias p, so the numbering
  // and that alias must stay in step with it.
  const std::string sql = fmt::format(
      "SELECT u.user_no,COALESCE(u.name,'') FROM users u WHERE u.person_kind='staff' AND "
      "(u.employment_status IN ('active','leave_pending') OR (?4=1 AND ("
      "EXISTS(SELECT 1 FROM person_identity i JOIN attendance_wb_assignments a ON a.person_id=i.id WHERE "
      "i.user_no=u.user_no AND i.retired_at IS NULL AND a.starts_on<=?1 AND (a.ends_on IS NULL OR a.ends_on>=?1)) OR "
      "EXISTS(SELECT 1 FROM person_identity i JOIN attendance_wb_published b ON b.person_id=i.id WHERE "
      "i.user_no=u.user_no AND i.retired_at IS NULL AND b.work_date=?1) OR "
      "EXISTS(SELECT 1 FROM punches p WHERE p.user_no=u.user_no AND {0}) OR "
      "EXISTS(SELECT 1 FROM attendance_corrections x WHERE x.user_no=u.user_no AND x.work_date=?1 AND {1}) OR "
      "EXISTS(SELECT 1 FROM attendance_overtime_requests x WHERE x.user_no=u.user_no AND x.work_date=?1 AND {1}) OR "
      "EXISTS(SELECT 1 FROM attendance_leave_requests x WHERE x.user_no=u.user_no AND x.start_date<=?1 AND "
      "x.end_date>=?1 AND {1})))) AND "
      "(?5 IS NULL OR EXISTS(SELECT 1 FROM temp.approval_team t WHERE t.account_id=?5 AND t.user_no=u.user_no)) "
      "ORDER BY u.name,u.user_no",
      kWindow, active);
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  st.bind(1, w.date).bind(2, w.next_date).bind(3, w.cutoff).bind(4, day_over);
  // A null account switches the team condition off and keeps everyone.
  if (team_account)
    st.bind(5, *team_account);
  else
    st.bind(5, nullptr);
  std::vector<RosterPerson> people;
  VEKO_TRY(st.each_row([&](db::Statement& r) { people.push_back({r.int64(0), r.text(1)}); }));
  return people;
}

// Adds up each person's pending and approved leave on the date separately, while the label joins
// the types of both. Requests are read by id, which fixes the order of the types in the label.
Result<std::map<std::int64_t, LeaveEntry>> roster_leave(db::Connection& conn, const std::string& date) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT l.user_no,l.leave_type,l.status,"
                               "(SELECT d.units FROM attendance_leave_days d WHERE d.request_id=l.id AND "
                               "d.work_date=?1),EXISTS(SELECT 1 FROM attendance_leave_days d WHERE d.request_id=l.id) "
                               "FROM attendance_leave_requests l WHERE l.start_date<=?1 AND l.end_date>=?1 AND "
                               "l.status IN ('pending','approved') AND {} ORDER BY l.id",
                               db::active_person_row_filter("l"))));
  st.bind_all(date);
  struct Row {
    std::int64_t user_no;
    std::string type, status;
    double units;
  };
  std::vector<Row> rows;
  bool bad_units = false;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    const bool has_days = r.int64(4) != 0;
    if (has_days && r.is_null(3)) return;  // day rows, but none for this date
    // A request without any day rows still counts and shows its label, but contributes 0 units.
    const double units = r.is_null(3) ? 0.0 : r.real(3);
    // The callback only sets a flag; the whole load fails after the loop, so an infinite value
    // never reaches the sums.
    if (!std::isfinite(units)) bad_units = true;
    rows.push_back({r.int64(0), r.text(1), r.text(2), units});
  }));
  if (bad_units) return fail("請假單位數值無效");
  std::map<std::string, std::string> labels;
  std::map<std::int64_t, LeaveEntry> out;
  for (const Row& row : rows) {
    LeaveEntry& e = out[row.user_no];
    if (row.status == "pending") {
      ++e.pending;
      e.pending_units += row.units;
    } else {
      ++e.approved;
      e.approved_units += row.units;
    }
    auto [it, fresh] = labels.try_emplace(row.type);
    if (fresh) it->second = leave_types::leave_type_label(conn, row.type);
    // Compares whole parts between the "、" separators, so a type whose name is merely contained in
    // another is still added. With "特休、病假", a second "病假" changes nothing, while "事假" gives
    // "特休、病假、事假".
    bool present = false;
    std::string_view rest = e.label;
    while (!rest.empty() && !present) {
      const auto cut = rest.find("、");
      present = rest.substr(0, cut) == it->second;
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + std::string_view("、").size());
    }
    if (!present) e.label += (e.label.empty() ? "" : "、") + it->second;
  }
  return out;
}

Result<std::set<std::int64_t>> department_members(db::Connection& conn, const std::string& department) {
  // The left joins keep people without an assignment or department, and COALESCE files them under
  // "未分部門", so asking for that name returns them.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT p.user_no FROM person_identity p LEFT JOIN hr_person_assignments a "
                                        "ON a.person_id=p.id LEFT JOIN hr_departments d ON d.id=a.department_id "
                                        "WHERE p.retired_at IS NULL AND COALESCE(d.name,'未分部門')=?1"));
  st.bind_all(department);
  std::set<std::int64_t> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.insert(r.int64(0)); }));
  return out;
}

// Collects everyone with a published day, an assignment or a group membership on the date or a
// neighbouring one. The assignment test is an overlap: it starts by the next date and has no end
// or ends no earlier than the previous date.
Result<std::set<std::int64_t>> evaluation_set(db::Connection& conn, attendance_workbench::EvalContext& ctx,
                                              const DayWindow& w) {
  std::set<std::int64_t> out;
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT i.user_no FROM person_identity i WHERE i.retired_at IS NULL AND ("
                               "EXISTS(SELECT 1 FROM attendance_wb_published b WHERE b.person_id=i.id AND "
                               "b.work_date BETWEEN ?1 AND ?2) OR EXISTS(SELECT 1 FROM attendance_wb_assignments a "
                               "WHERE a.person_id=i.id AND a.starts_on<=?2 AND (a.ends_on IS NULL OR a.ends_on>=?1)))"));
  st.bind_all(w.prev_date, w.next_date);
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.insert(r.int64(0)); }));
  // Membership is worked out per date and cached in the context. Evaluating the 10th and then the
  // 11th with one context needs the 9th to the 12th, four computations instead of six.
  for (const std::string& d : {w.prev_date, w.date, w.next_date}) {
    auto it = ctx.group_members_on.find(d);
    if (it == ctx.group_members_on.end()) {
      std::set<std::uint32_t> members;
      VEKO_TRY_ASSIGN(auto list, attendance_groups::load_group_resolution_inputs(ctx.groups, conn, d));
      if (list) {
        for (const auto& row : ctx.groups.staff) {
          if (!attendance_groups::staff_row_in_service(row, d)) continue;
          const auto at = attendance_groups::assignment_on_date_cached(ctx.groups, row.person_id, d);
          if (attendance_groups::match_attendance_group(list->groups, list->department_sets, row.person_id,
                                                        at.department_id, at.position_id))
            members.insert(row.user_no);
        }
      }
      // An empty result is stored too, so a date without groups is not loaded again.
      it = ctx.group_members_on.emplace(d, std::move(members)).first;
    }
    out.insert(it->second.begin(), it->second.end());
  }
  return out;
}

Result<std::map<std::int64_t, std::vector<RosterPunch>>> roster_punches(db::Connection& conn, const DayWindow& w) {
  std::map<std::int64_t, std::vector<RosterPunch>> out;
  // The direction recorded with a linked device event wins over the punch's own, and anything
  // other than "in" or "out" becomes empty. The subquery picks one event, the lowest id, so a
  // punch with several links is not returned several times.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT p.user_no,p.date,p.time,COALESCE(p.source,''),COALESCE(CASE WHEN "
                               "e.device_direction_snapshot IN ('in','out') THEN e.device_direction_snapshot WHEN "
                               "p.direction IN ('in','out') THEN p.direction ELSE '' END,'') FROM punches p "
                               "LEFT JOIN roveva_events e ON e.id=(SELECT l.event_id FROM event_punch_links l WHERE "
                               "l.user_no=p.user_no AND l.date=p.date AND l.time=p.time ORDER BY l.event_id LIMIT 1) "
                               "WHERE p.user_no IS NOT NULL AND {}",
                               kWindow)));
  st.bind_all(w.date, w.next_date, w.cutoff);
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out[r.int64(0)].push_back({r.text(1), hhmm(r.text(2)), r.text(3), r.text(4)});
  }));
  // Approved corrections join the list as extra punches. They must carry this work date and also
  // lie inside the same window as real punches; the request number goes into the source text, such
  // as "人工補登 #7（上班卡）".
  VEKO_TRY_ASSIGN(auto fix, conn.prepare(fmt::format(
                                "SELECT x.user_no,x.id,x.punch_date,x.punch_time,x.punch_kind FROM "
                                "attendance_corrections x WHERE x.work_date=?1 AND x.status='approved' AND {} AND "
                                "((x.punch_date=?1 AND x.punch_time>?3) OR (x.punch_date=?2 AND x.punch_time<=?3))",
                                db::active_person_row_filter("x"))));
  fix.bind_all(w.date, w.next_date, w.cutoff);
  VEKO_TRY(fix.each_row([&](db::Statement& r) {
    const bool in = r.text(4) == "in";
    out[r.int64(0)].push_back({r.text(2), hhmm(r.text(3)),
                               fmt::format("人工補登 #{}（{}）", r.int64(1), in ? "上班卡" : "下班卡"),
                               in ? "in" : "out"});
  }));
  for (auto& [u, list] : out)
    std::stable_sort(list.begin(), list.end(), [](const RosterPunch& a, const RosterPunch& b) {
      // Date comes before time, so 01:10 on the next date follows 23:50 on this one. The sort is
      // stable, so within the same minute a recorded punch stays ahead of a correction, which was
      // appended later.
      return std::tie(a.date, a.time) < std::tie(b.date, b.time);
    });
  return out;
}

Result<std::map<std::int64_t, std::int64_t>> roster_pending_corrections(db::Connection& conn,
                                                                         const std::string& date) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT x.user_no,COUNT(*) FROM attendance_corrections x WHERE x.work_date=?1 AND "
                               "x.status='pending' AND {} GROUP BY x.user_no",
                               db::active_person_row_filter("x"))));
  st.bind_all(date);
  std::map<std::int64_t, std::int64_t> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out[r.int64(0)] = r.int64(1); }));
  return out;
}

// Pending requests are only counted; approved ones also leave their start and end times, in order
// of request id. Other statuses are not read and create no entry.
Result<std::map<std::int64_t, OvertimeEntry>> roster_overtime(db::Connection& conn, const std::string& date) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                               "SELECT x.user_no,x.status,x.start_time,x.end_time FROM attendance_overtime_requests x "
                               "WHERE x.work_date=?1 AND x.status IN ('pending','approved') AND {} ORDER BY x.id",
                               db::active_person_row_filter("x"))));
  st.bind_all(date);
  std::map<std::int64_t, OvertimeEntry> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    OvertimeEntry& e = out[r.int64(0)];
    if (r.text(1) == "pending") {
      ++e.pending;
    } else {
      ++e.approved;
      e.approved_spans.emplace_back(r.text(2), r.text(3));
    }
  }));
  return out;
}

}  // namespace veko::attendance_roster
