/*
 * Decides which approval steps a request goes through and moves it along them.
 * ensure_system_workflows keeps one default workflow per kind in step with the approval_levels
 * setting; create_request_steps picks a workflow, copies its steps onto the request and sets their
 * status from the request's stage; activate_next_step then opens the next waiting one. Because
 * steps are copied, a later change to a workflow leaves existing requests alone. None of these
 * functions begins a transaction, so the several writes of one call stand or fall together only
 * inside the caller's.
 */
#include "db/request_workflows.h"

#include <fmt/format.h>

#include <charconv>

#include "db/request_context.h"
#include "db/settings.h"
#include "db/workflow_choice.h"

namespace veko::db {
namespace {

// The second field is formatted straight into SQL text, so it must be an exact table name. A kind
// added here also gets a default workflow from ensure_system_workflows.
constexpr RequestKind kKinds[] = {
    {"leave", "attendance_leave_requests", "請假"},
    {"overtime", "attendance_overtime_requests", "加班"},
    {"correction", "attendance_corrections", "補打卡"},
    {"outing", "attendance_personal_outings", "外出"},
    {"ot_exempt", "attendance_after_hours_exemptions", "免延長加班"},
};

// Kept out of kKinds, so cancellations get no default workflow and create_request_steps makes no
// steps for them; request_table still knows their table.
constexpr std::string_view kLeaveCancelTable = "attendance_leave_cancellations";

// Should several system workflows exist for a kind, the one with the lowest id is used each time.
Result<std::optional<WorkflowRef>> find_system_workflow(Connection& conn, std::string_view kind) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name FROM approval_workflows WHERE is_system=1 "
                                        "AND request_kind=?1 ORDER BY id LIMIT 1"));
  st.bind_all(kind);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<WorkflowRef>{};
  return std::optional<WorkflowRef>(WorkflowRef{st.int64(0), st.text(1)});
}

Result<void> insert_workflow_step(Connection& conn, std::int64_t workflow_id, int step_no,
                                  std::string_view name, std::string_view approver_kind) {
  VEKO_TRY(
      conn.execute("INSERT INTO approval_workflow_steps(workflow_id,step_no,step_name,"
                   "approver_kind) VALUES(?1,?2,?3,?4)",
                   workflow_id, step_no, name, approver_kind));
  return {};
}

}  // namespace

std::span<const RequestKind> workflow_request_kinds() {
  return kKinds;
}

// The pointer refers to the static table, so it stays valid for the life of the program; null for
// an unknown kind.
const RequestKind* find_request_kind(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

Result<std::string_view> request_table(std::string_view kind) {
  if (kind == "leave_cancel") return kLeaveCancelTable;
  if (const RequestKind* k = find_request_kind(kind)) return k->table;
  return fail("申請類型無效");
}

Result<int> approval_levels_setting(Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, read_setting(conn, "approval_levels"));
  // Only the exact text "2" gives two levels; a missing setting or other text gives one.
  return v && *v == "2" ? 2 : 1;
}

Result<int> approval_overdue_days_setting(Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, read_setting(conn, "approval_overdue_days"));
  if (!v) return 2;
  std::string_view digits = *v;
  // std::from_chars does not accept a leading plus sign, so one is removed: "+5" reads as 5, while
  // "++5" fails and gives the default.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  unsigned days = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
  // The whole text must be a number: "7d" stops before its end and gives 2, as do an empty text
  // and one too large for unsigned.
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return 2;
  // Values outside 1 to 30 fall back to 2 rather than to the nearest limit, so "31" gives 2.
  return days >= 1 && days <= 30 ? static_cast<int>(days) : 2;
}

// May be called repeatedly: an existing system workflow is reused, and its steps are deleted and
// written anew on each call unless it is marked custom.
Result<void> ensure_system_workflows(Connection& conn) {
  VEKO_TRY_ASSIGN(const int levels, approval_levels_setting(conn));
  for (const auto& k : kKinds) {
    VEKO_TRY_ASSIGN(auto found, find_system_workflow(conn, k.kind));
    std::int64_t id = 0;
    if (found) {
      id = found->id;
    } else {
      VEKO_TRY(
          conn.execute("INSERT INTO approval_workflows(name,request_kind,sort_order,is_system) "
                       "VALUES(?1,?2,1000,1)",
                       fmt::format("預設{}流程", k.label), k.kind));
      // Must be read before another insert on this connection, since the steps inserted below
      // change it.
      id = conn.last_insert_rowid();
    }
    VEKO_TRY_ASSIGN(auto custom, conn.query_value<std::int64_t>(
                                     "SELECT custom FROM approval_workflows WHERE id=?1", id));
    // A custom workflow keeps its steps whatever the setting says. For the others, going from two
    // levels to one drops step 2 here.
    if (custom == 1) continue;
    VEKO_TRY(conn.execute("DELETE FROM approval_workflow_steps WHERE workflow_id=?1", id));
    if (k.kind == "outing") {
      // An outing has a single staff step whatever the number of levels.
      VEKO_TRY(insert_workflow_step(conn, id, 1, "人事審核", "staff"));
      continue;
    }
    VEKO_TRY(insert_workflow_step(conn, id, 1, "主管審核", "manager"));
    if (levels == 2) VEKO_TRY(insert_workflow_step(conn, id, 2, "考勤人員審核", "staff"));
  }
  return {};
}

Result<WorkflowRef> system_workflow(Connection& conn, std::string_view kind) {
  VEKO_TRY_ASSIGN(auto found, find_system_workflow(conn, kind));
  if (found) return *found;
  // Creates the missing defaults for all kinds and looks once more. A kind that is not in kKinds
  // is still not found then, which gives the "not_found" error.
  VEKO_TRY(ensure_system_workflows(conn));
  VEKO_TRY_ASSIGN(found, find_system_workflow(conn, kind));
  if (!found) return fail("找不到系統預設審核流程", "not_found");
  return *found;
}

Result<std::vector<WorkflowStep>> load_workflow_steps(Connection& conn, std::int64_t workflow_id) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT "
          "step_no,step_name,approver_kind,approver_ref,assigns_delegate,final_if_minutes_le,"
          "fallback_account_id FROM approval_workflow_steps WHERE workflow_id=?1 ORDER BY "
          "step_no"));
  st.bind_all(workflow_id);
  std::vector<WorkflowStep> steps;
  VEKO_TRY(st.each_row([&](Statement& r) {
    steps.push_back(WorkflowStep{r.int64(0), r.text(1), r.text(2), r.opt_int64(3), r.int64(4) != 0,
                                 r.opt_int64(5), r.opt_int64(6)});
  }));
  return steps;
}

Result<WorkflowRef> workflow_for_request(Connection& conn, std::string_view kind, std::int64_t request_id) {
  VEKO_TRY_ASSIGN(auto context, request_context(conn, kind, request_id));
  // A request that cannot be found gets the default workflow of its kind instead of an error.
  if (!context) return system_workflow(conn, kind);
  return choose_workflow(conn, kind, context->user_no, context->leave_type);
}

// Returns true only when steps were written. False means that nothing was needed or possible:
// steps exist already, the kind is not in kKinds, or the request is missing or not pending. A
// repeated call therefore adds no duplicates.
Result<bool> create_request_steps(Connection& conn, std::string_view kind,
                                  std::int64_t request_id) {
  VEKO_TRY_ASSIGN(auto has_steps,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_request_steps "
                                         "WHERE kind=?1 AND request_id=?2)",
                                         kind, request_id));
  if (has_steps) return false;
  const RequestKind* k = find_request_kind(kind);
  if (k == nullptr) return false;

  std::int64_t count = 1;
  std::string created_at;
  {
    // Copied out so the statement is reset before the inserts below.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                                 "SELECT status,stage,created_at FROM {} WHERE id=?1", k->table)));
    st.bind_all(request_id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row || st.text(0) != "pending") return false;
    // The stage is the position of the step now open; a stored value below 1 counts as 1.
    count = std::max<std::int64_t>(1, st.int64(1));
    created_at = st.text(2);
  }

  VEKO_TRY_ASSIGN(const WorkflowRef workflow, workflow_for_request(conn, kind, request_id));
  VEKO_TRY_ASSIGN(auto steps, load_workflow_steps(conn, workflow.id));
  // A workflow without steps would leave the request with nobody to decide it, so one manager step
  // stands in.
  if (steps.empty()) steps.push_back(WorkflowStep{1, "主管審核", "manager", {}, false, {}, {}});

  bool external_delegate = false;
  if (kind == "leave") {
    VEKO_TRY_ASSIGN(external_delegate,
                    conn.query_value<bool>("SELECT delegate_external<>'' FROM "
                                           "attendance_leave_requests WHERE id=?1",
                                           request_id));
  }
  // A delegate step keeps the approver set in the workflow only for a leave whose
  // delegate_external is filled in; otherwise the reference is cleared.
  for (auto& s : steps)
    if (s.approver_kind == "delegate" && !external_delegate) s.approver_ref.reset();
  // The stage may lie beyond the workflow's end. At stage 3 with one step, two staff steps are
  // added so that position 3 exists to be active. Their number 0 is not stored, as the loop below
  // numbers by position.
  while (static_cast<std::int64_t>(steps.size()) < count)
    steps.push_back(WorkflowStep{0, "考勤人員審核", "staff", {}, false, {}, {}});

  std::optional<std::string> previous_approval;
  if (count >= 2) {
    // MAX gives one row even when nothing matches, with NULL in it, hence the optional inside an
    // optional.
    VEKO_TRY_ASSIGN(auto at, conn.query_optional<std::optional<std::string>>(
                                 "SELECT MAX(at) FROM attendance_request_approvals WHERE kind=?1 "
                                 "AND request_id=?2 AND stage=?3 AND decision='approved'",
                                 kind, request_id, count - 1));
    if (at) previous_approval = *at;
  }

  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Steps are renumbered without gaps, so workflow steps 1 and 3 become 1 and 2. For a request
    // at stage 2 with three steps the statuses are approved, active and waiting.
    const auto position = static_cast<std::int64_t>(i + 1);
    const auto& s = steps[i];
    std::string_view status = position < count    ? "approved"
                              : position == count ? "active"
                                                  : "waiting";
    std::optional<std::string> activated;
    // Only the active step gets a start time: the latest approval of the stage before it or,
    // without one, the time the request was created.
    if (position == count) activated = previous_approval.value_or(created_at);
    VEKO_TRY(conn.execute(
        "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,"
        "approver_ref,assigns_delegate,final_if_minutes_le,fallback_account_id,status,activated_at)"
        " "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
        kind, request_id, position, s.step_name, s.approver_kind, s.approver_ref,
        s.assigns_delegate, s.final_if_minutes_le, s.fallback_account_id, status, activated));
  }
  if (kind == "leave") {
    // Records the name of the workflow used, but leaves a name that is already there.
    VEKO_TRY(
        conn.execute("UPDATE attendance_leave_requests SET workflow_name=?2 WHERE id=?1 AND "
                     "workflow_name=''",
                     request_id, workflow.name));
  }
  return true;
}

// Opens the lowest waiting step after `after` and returns its number, or none when no such step is
// left. Numbers may be skipped: after step 1, with step 2 cancelled and step 3 waiting, step 3 is
// opened.
Result<std::optional<std::int64_t>> activate_next_step(Connection& conn, std::string_view kind,
                                                       std::int64_t request_id, std::int64_t after) {
  VEKO_TRY_ASSIGN(auto next, conn.query_value<std::optional<std::int64_t>>(
                                 "SELECT MIN(step_no) FROM attendance_request_steps WHERE kind=?1 AND "
                                 "request_id=?2 AND step_no>?3 AND status='waiting'",
                                 kind, request_id, after));
  if (!next) return next;
  VEKO_TRY(conn.execute("UPDATE attendance_request_steps SET status='active',activated_at=datetime('now','+8 hours') "
                        "WHERE kind=?1 AND request_id=?2 AND step_no=?3",
                        kind, request_id, *next));
  // The request's own stage must follow the active step, because create_request_steps and the
  // approval history count by it. A cancellation's row is left untouched.
  if (kind != "leave_cancel") {
    VEKO_TRY_ASSIGN(auto table, request_table(kind));
    VEKO_TRY(conn.execute(fmt::format("UPDATE {} SET stage=?2 WHERE id=?1 AND status='pending'", table), request_id,
                          *next));
  }
  return next;
}

}  // namespace veko::db
