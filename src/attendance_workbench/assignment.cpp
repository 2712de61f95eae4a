/*
 * Writes personal plan ranges by cutting a hole in each person's existing rows and then, for a
 * positive plan id, filling it with the new plan. Plan id 0 takes the same path without the fill,
 * which is how an assignment is removed. The closed months and the plan are checked once before
 * the loop, while each person is checked inside it, after earlier people have already been
 * written. A refusal can therefore leave partial writes, and the caller must roll back on error.
 */
#include "attendance_workbench/assignment.h"

#include <fmt/format.h>

#include <set>

#include "attendance_workbench/versions.h"
#include "clock/datetime_text.h"
#include "db/people.h"

namespace veko::attendance_workbench {
namespace {

// The refusal text in check_assignment_body spells out the same limit, so the two change together.
constexpr std::size_t kMaxPeople = 500;

// Only the sign of days matters: the date moves one day back or one day on. Text that does not
// parse, or a date without a neighbour in the calendar, comes back unchanged.
std::string shifted(const std::string& date, int days) {
  auto d = validate_schedule_date(date);
  if (!d) return date;
  auto n = days < 0 ? date_pred(*d) : date_succ(*d);
  return n ? write_date(*n) : date;
}

struct Row {
  std::int64_t id, plan_id;
  std::string starts_on;
  std::optional<std::string> ends_on;
};

}  // namespace

Result<Assignment> check_assignment_body(Assignment body) {
  if (body.to && body.to->empty()) body.to.reset();
  VEKO_TRY_ASSIGN(NaiveDate from, validate_schedule_date(body.from));
  if (body.to) {
    VEKO_TRY_ASSIGN(NaiveDate to, validate_schedule_date(*body.to));
    if (to < from) return fail("結束日期不得早於開始日期");
  }
  // The set drops repeats, so comparing sizes finds duplicates: 7, 7, 9 gives 2 against 3 and is
  // refused.
  const std::set<std::uint32_t> distinct(body.user_nos.begin(), body.user_nos.end());
  if (distinct.empty() || distinct.size() > kMaxPeople || distinct.size() != body.user_nos.size())
    return fail("請選擇 1～500 位不重複人員");
  return body;
}

Result<std::int64_t> assign_plan_to_people(db::Connection& conn, std::int64_t actor, std::int64_t plan_id,
                                           const std::vector<std::uint32_t>& user_nos, const std::string& from,
                                           const std::optional<std::string>& to, const std::string& reason) {
  if (plan_id < 0) return fail("無效的班表方案");
  // Months are compared as YYYY-MM text. With an open end, a closed month at or after the starting
  // month blocks the change.
  VEKO_TRY_ASSIGN(bool closed, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE status='closed' AND "
                                   "month>=substr(?1,1,7) AND (?2 IS NULL OR month<=substr(?2,1,7)))",
                                   from, to));
  if (closed) return fail("指派期間包含已月結月份，請先重開後更正");
  if (plan_id > 0) {
    VEKO_TRY_ASSIGN(std::string payload, conn.query_value<std::string>(
                                             "SELECT payload FROM attendance_wb_versions WHERE id=?1 AND kind='plan'",
                                             plan_id));
    // The parsed plan is discarded; this only refuses a version whose payload cannot be read.
    VEKO_TRY(parse_plan(payload));
  }
  for (std::uint32_t user_no : user_nos) {
    auto person = db::active_person_id(conn, user_no);
    if (!person && person.error().has_code("not_found")) return fail("找不到這位人員的在職身分");
    if (!person) return std::unexpected(person.error());
    VEKO_TRY_ASSIGN(bool employed,
                    conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status "
                                           "IN ('active','leave_pending') AND person_kind='staff' AND (employment_end "
                                           "IS NULL OR employment_end='' OR employment_end>=?2))",
                                           user_no, from));
    if (!employed) return fail(fmt::format("人員 #{} 不在可指派的任職範圍", user_no));

    std::vector<Row> overlapping;  // copied out before anything is written
    {
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,plan_id,starts_on,ends_on FROM attendance_wb_assignments WHERE "
                                            "person_id=?1 AND (ends_on IS NULL OR ends_on>=?2) AND (?3 IS NULL OR "
                                            "starts_on<=?3)"));
      st.bind_all(*person, from, to);
      VEKO_TRY(st.each_row([&](db::Statement& r) {
        overlapping.push_back({r.int64(0), r.int64(1), r.text(2), r.opt_text(3)});
      }));
    }
    // Keeps the person and actor fixed, so the remainders of old rows and the new row are written
    // alike; remainders are thus recorded under the current actor.
    auto insert = [&](std::int64_t plan, const std::string& starts, const std::optional<std::string>& ends) {
      return conn.execute(
          "INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,ends_on,created_by) "
          "VALUES(?1,?2,?3,?4,?5)",
          *person, plan, starts, ends, actor);
    };
    // Each overlapping row is deleted and its parts outside the range are put back. A row from
    // 03-01 to 03-31 cut by 03-10 to 03-12 leaves 03-01 to 03-09 and 03-13 to 03-31. An open row
    // keeps its open end on the right part, and an open range leaves no right part.
    for (const Row& row : overlapping) {
      VEKO_TRY(conn.execute("DELETE FROM attendance_wb_assignments WHERE id=?1", row.id));
      if (row.starts_on < from) VEKO_TRY(insert(row.plan_id, row.starts_on, shifted(from, -1)));
      if (to && (!row.ends_on || *row.ends_on > *to)) VEKO_TRY(insert(row.plan_id, shifted(*to, 1), row.ends_on));
    }
    if (plan_id > 0) VEKO_TRY(insert(plan_id, from, to));
  }
  const std::string to_text = to.value_or("");
  if (plan_id > 0)
    return bump_workbench_revision(
        conn, actor, "attendance_workbench_assign",
        fmt::format("plan={};count={};from={};to={};reason={}", plan_id, user_nos.size(), from, to_text, reason));
  return bump_workbench_revision(conn, actor, "attendance_workbench_unassign",
                                 fmt::format("count={};from={};to={};reason={}", user_nos.size(), from, to_text, reason));
}

Result<nlohmann::json> assign_plan(db::Connection& conn, std::int64_t actor, const Assignment& body) {
  // Checked before the first write, so a request based on an outdated revision changes nothing.
  VEKO_TRY(check_workbench_revision(conn, body.revision));
  VEKO_TRY_ASSIGN(std::int64_t revision,
                  assign_plan_to_people(conn, actor, body.plan_id, body.user_nos, body.from, body.to, body.reason));
  return nlohmann::json{{"ok", true},
                        {"revision", revision},
                        {"msg", body.plan_id > 0 ? "班表方案已指派；個別日期已發布的安排仍優先。"
                                                 : "已取消區間內的個人班表指派，改回跟隨考勤組。"}};
}

}  // namespace veko::attendance_workbench
