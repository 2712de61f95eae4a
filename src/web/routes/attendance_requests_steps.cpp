// The approval steps of one request: reading them with who is awaited, and
// handing a stuck active step to another account.
#include <fmt/format.h>

#include <algorithm>

#include "approval_flow_rules/approver_resolution.h"
#include "attendance_requests/approver_graph.h"
#include "attendance_requests/leave_cancel.h"
#include "auth/audit.h"
#include "db/request_context.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"
#include "db/settings.h"
#include "web/routes/attendance_helpers.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

using nlohmann::json;

// Shows the approval steps of one request and hands an active step to another account. A read goes
// from request_steps to steps_document, which loads the request and its steps, asks may_read_steps
// for permission and only then builds the JSON. A handover goes from steps_reassign to
// reassign_in, whose checks, update and audit entry share one connection inside in_immediate. Both
// paths use contains to test an account against a list of ids.
bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) { return std::ranges::find(ids, id) != ids.end(); }

// Grants access by the first rule that fits: a permission, being the applicant, a part in the
// steps, or, for a request without steps, being an approver of the applicant. No fitting rule
// gives false; an error means that a lookup failed.
Result<bool> may_read_steps(db::Connection& conn, const auth::Session& session, const db::RequestContext& context,
                            const std::vector<db::RequestStep>& steps) {
  if (holds(session, "attendance") || holds(session, "system")) return true;
  VEKO_TRY_ASSIGN(auto own, approval::accounts_of_user_no(conn, context.user_no));
  if (contains(own, session.id)) return true;
  for (const auto& s : steps) {
    if (s.assignee_account_id == session.id || s.acted_by == session.id) return true;
    // An assignee or someone who has acted was let in above whatever the step's status. Department
    // approvers are looked up for active steps only, so those of other steps gain no access this
    // way.
    if (s.status != "active") continue;
    VEKO_TRY_ASSIGN(auto approvers, approval::dept_approver_accounts(conn, context, s));
    if (contains(approvers.accounts, session.id)) return true;
  }
  // The loop has already tried the people of a request that has steps. What remains is a request
  // without steps, and leave_cancel has no fallback for that case.
  if (!steps.empty() || context.kind == "leave_cancel") return false;
  VEKO_TRY_ASSIGN(auto table, db::request_table(context.kind));
  // SQL cannot bind a table name as a parameter, so the name from db::request_table is formatted
  // in, while the id is bound.
  VEKO_TRY_ASSIGN(bool first_stage, conn.query_value<bool>(
                                        fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1 AND "
                                                    "status='pending' AND stage=1)",
                                                    table),
                                        context.request_id));
  if (!first_stage) return false;
  VEKO_TRY_ASSIGN(auto approvers, veko::requests::approvers_for_person(conn, context.user_no));
  return contains(approvers, session.id);
}

// The labels of a trip's sign-off row, when a non-empty list of texts is stored.
Result<std::optional<json>> trip_signoff_labels(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto stored, db::read_setting(conn, "attendance_trip_signoff_labels"));
  if (!stored) return std::optional<json>{};
  // The last argument turns exceptions off. Text that is not JSON gives a discarded value, which
  // is not an array and so ends as "no labels" at the next test.
  json labels = json::parse(*stored, nullptr, false);
  if (!labels.is_array() || labels.empty()) return std::optional<json>{};
  // One entry of another type rejects the whole list: ["A", 1] gives no labels, not a shortened
  // list.
  for (const auto& l : labels)
    if (!l.is_string()) return std::optional<json>{};
  return std::optional<json>(labels);
}

// Existence is checked before permission because may_read_steps needs the loaded context.
Result<json> steps_document(db::Connection& conn, const auth::Session& session, std::string_view kind,
                            std::int64_t id) {
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, id));
  if (!context) return fail("申請不存在");
  VEKO_TRY_ASSIGN(auto steps, db::request_steps(conn, kind, id));
  VEKO_TRY_ASSIGN(bool allowed, may_read_steps(conn, session, *context, steps));
  if (!allowed) return fail("沒有權限查看這張單的簽核紀錄");
  VEKO_TRY_ASSIGN(auto steps_text, db::request_steps_json(conn, kind, id));
  json rows = json::parse(steps_text);
  // rows and steps come from two reads of the same request and are paired by index, so both must
  // list the steps in the same order. The double bound keeps the index inside both if their
  // lengths differ.
  for (std::size_t i = 0; i < rows.size() && i < steps.size(); ++i) {
    if (steps[i].status != "active") continue;
    // Names are added to active steps only, and the applicant is left out of them.
    VEKO_TRY_ASSIGN(auto accounts, approval::approver_accounts_except_applicant(conn, *context, steps[i]));
    VEKO_TRY_ASSIGN(auto names, db::account_display_name(conn, accounts));
    rows[i]["waiting_for"] = names;
  }
  json doc{{"ok", true}, {"kind", kind}, {"id", id}, {"workflow", ""}, {"steps", rows}};
  if (kind == "leave") {
    // The outer optional is empty when the row is missing, the inner one when the column is NULL.
    // Both must be filled before the name replaces the empty text.
    VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::optional<std::string>>(
                                   "SELECT workflow_name FROM attendance_leave_requests WHERE id=?1", id));
    if (name && *name) doc["workflow"] = **name;
    VEKO_TRY_ASSIGN(auto labels, trip_signoff_labels(conn));
    if (labels) doc["trip_signoff_labels"] = *labels;
    VEKO_TRY_ASSIGN(auto cancelled, veko::requests::cancellation_dates_of_leave(conn, id));
    if (!cancelled.empty()) doc["cancelled_dates"] = cancelled;
  } else if (kind == "leave_cancel") {
    VEKO_TRY_ASSIGN(auto dates, conn.query_value<std::string>(
                                    "SELECT cancel_dates FROM attendance_leave_cancellations WHERE id=?1", id));
    doc["cancel_dates"] = parse_date_list(dates);
  }
  return doc;
}

// Hands the active step to target and returns the step's number. Nothing is written until the
// request's state, the target account and the ban on the applicant's own accounts have all been
// checked.
Result<std::int64_t> reassign_in(db::Connection& conn, std::int64_t actor, std::string_view kind, std::int64_t id,
                                 std::int64_t target) {
  VEKO_TRY_ASSIGN(auto table, db::request_table(kind));
  VEKO_TRY_ASSIGN(auto status,
                  conn.query_optional<std::string>(fmt::format("SELECT status FROM {} WHERE id=?1", table), id));
  VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, kind, id));
  // status is an optional, so a missing row also differs from "pending" and gets the same answer
  // as a request already decided.
  if (status != "pending" || !active) return fail(std::string(kGone));
  VEKO_TRY_ASSIGN(bool usable, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE id=?1 AND enabled=1)", target));
  if (!usable) return fail("要轉派的帳號不存在或已停用");
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, id));
  if (!context) return fail(std::string(kGone));
  // Every account linked to the applicant is the applicant's own, not just the first.
  VEKO_TRY_ASSIGN(auto own, approval::accounts_of_user_no(conn, context->user_no));
  // A second test by person: an account linked to the applicant's person_id is refused even if the
  // lookup by user number did not list it.
  VEKO_TRY_ASSIGN(bool same_person, conn.query_value<bool>(
                                        "SELECT EXISTS(SELECT 1 FROM auth_account_people WHERE account_id=?1 AND "
                                        "person_id IS NOT NULL AND person_id=?2)",
                                        target, context->person_id));
  if (contains(own, target) || same_person) return fail("不能轉派給申請人本人");
  // The WHERE tests the status again, so a step that is no longer active changes no row and is
  // reported as handled instead of being overwritten.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_request_steps SET assignee_account_id=?4,"
                                            "note='考勤管理者轉派' WHERE kind=?1 AND request_id=?2 AND step_no=?3 "
                                            "AND status='active'",
                                            kind, id, active->step_no, target));
  if (changed == 0) return fail("此關已被處理，請重新整理");
  VEKO_TRY(auth::write_audit(conn, actor, "approval_step_reassign",
                             fmt::format("kind={};id={};step={};to={}", kind, id, active->step_no, target), "ok"));
  return active->step_no;
}

}  // namespace

// A missing id becomes 0 and goes through the normal lookup; it has no message of its own.
ApiResponse request_steps(const ApiRequest& r) {
  const QueryMap q = parse_query(r.query);
  const std::string kind = param(q, "kind");
  const std::int64_t id = int_param(q, "id").value_or(0);
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  auto doc = steps_document(*conn, r.session, kind, id);
  if (!doc) return message_answer(false, doc.error().message);
  return ok_json(*doc);
}

ApiResponse steps_reassign(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const std::string kind = param(form, "kind");
  const std::int64_t id = int_param(form, "id").value_or(0);
  // A missing account becomes 0 as well and is left to the check for an enabled account in
  // reassign_in.
  const std::int64_t target = int_param(form, "account_id").value_or(0);
  auto done = in_immediate(r, [&](db::Connection& c) { return reassign_in(c, r.session.id, kind, id, target); });
  if (!done) return message_answer(false, done.error().message);
  after_request_change(r, kind, id);
  return message_answer(true, "已轉派");
}

}  // namespace veko::web::requests
