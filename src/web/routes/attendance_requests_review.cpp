// The staff review of one request of the five kinds: the self-review guard, the
// stage, the approval steps, and the kind's own final decision when the steps
// leave it to the staff.
#include <fmt/format.h>

#include "approval_flow_rules/step_engine.h"
#include "attendance_policy/webhook_queue.h"
#include "attendance_requests/ot_exempt.h"
#include "attendance_requests/outing.h"
#include "attendance_requests/request_reviews.h"
#include "auth/audit.h"
#include "db/request_approvals.h"
#include "db/request_workflows_steps.h"
#include "punch_export/auto_export.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

using Decide = Result<void> (*)(db::Connection&, std::int64_t id, std::string_view decision, std::int64_t reviewer,
                                std::string_view note);

// Runs one review procedure for five kinds of request, with the differences between them held as
// data. The exported arms only pick a ReviewKind constant and call staff_review, which reads the
// form and runs review_in inside in_immediate. review_in offers the decision to the step engine
// first and uses the kind's own decide function when the engine returns no value. What the work
// after a successful review needs, such as the notification and the punch export, comes back in
// Reviewed.
struct ReviewKind {
  std::string_view kind;
  std::string_view bad_id;
  bool coded_refusals;         // json_error, else json_message
  std::string_view audit_action;
  bool audit_username;         // reviewer=<login name>, else the account id
  std::string_view self_mark;  // appended to the audit target
  std::string_view approved, rejected;
  Decide decide;
  std::string_view event, title;  // no webhook message without an event
  bool display_name;               // the message names the reviewer's display name, else the login name
};

// Leave differs from the other four kinds in two ways: its audit mark is ";self_approved" without
// "=1", and its notification uses the reviewer's display name. A search of the audit targets has
// to allow for both marks.
const ReviewKind kLeave{
    "leave", "請假申請編號無效", false, "attendance_leave_review", true, ";self_approved",
    "請假已核准；請假額度與薪資尚未計算", "請假申請已退回",
    [](db::Connection& c, std::int64_t id, std::string_view d, std::int64_t who, std::string_view n) {
      return veko::requests::review_leave_request(c, id, d, who, n);
    },
    "leave_review", "請假申請審核結果", true};

// The empty event switches the notification off, and refusals go out through error_answer.
// kOtExempt is set up the same way.
const ReviewKind kOuting{
    "outing", "外出紀錄編號無效", true, "attendance_outing_review", false, ";self_approved=1", "外出已核准", "外出已退回",
    [](db::Connection& c, std::int64_t id, std::string_view d, std::int64_t who, std::string_view n) {
      return veko::requests::update_outing_status(c, id, d, who, n);
    },
    "", "", false};

const ReviewKind kOtExempt{
    "ot_exempt", "申請編號無效", true, "attendance_ot_exempt_review", false, ";self_approved=1", "免延長加班已核准",
    "免延長加班已退回",
    [](db::Connection& c, std::int64_t id, std::string_view d, std::int64_t who, std::string_view n) {
      return veko::requests::review_after_hours_exemption(c, id, d, who, n);
    },
    "", "", false};

const ReviewKind kCorrection{
    "correction", "補登編號無效", false, "attendance_correction_review", true, ";self_approved=1",
    "補登已核准，已納入出勤核對", "補登申請已退回",
    [](db::Connection& c, std::int64_t id, std::string_view d, std::int64_t who, std::string_view n) {
      // This review function takes the note before the reviewer, so the adapter swaps the two to
      // fit Decide. The overtime adapter does the same.
      return veko::requests::review_punch_correction(c, id, d, n, who);
    },
    "correction_review", "補登打卡審核結果", false};

const ReviewKind kOvertime{
    "overtime", "加班申請編號無效", false, "attendance_overtime_review", true, ";self_approved=1",
    "加班時段已核准；未自動計算加班費", "加班申請已退回",
    [](db::Connection& c, std::int64_t id, std::string_view d, std::int64_t who, std::string_view n) {
      return veko::requests::review_overtime_request(c, id, d, n, who);
    },
    "overtime_review", "加班申請審核結果", false};

// Facts gathered in review_in and used by staff_review afterwards. An empty punch_date means that
// no export is queued.
struct Reviewed {
  bool moved = false;  // a middle step was approved; the request waits at a later one
  bool self = false;
  std::string punch_date;  // an approved correction's, for the punch export
  std::string reviewer;    // as the webhook message names the reviewer
};

// The guard and the stage come before the decision, and the audit entry after it. The first
// failure returns its error, and staff_review then skips all the follow-up work.
Result<Reviewed> review_in(db::Connection& conn, const auth::Session& session, const ReviewKind& k, std::int64_t id,
                           std::string_view decision, std::string_view note) {
  Reviewed out;
  VEKO_TRY_ASSIGN(out.self, check_self_review(conn, session, k.kind, id, "pending"));
  // Loaded before a decision is written, so the approval record below carries the stage at which
  // the request was reviewed.
  VEKO_TRY_ASSIGN(auto stage, load_request_stage(conn, k.kind, id));
  if (k.kind == "correction" && decision == "approved") {
    VEKO_TRY_ASSIGN(auto date, conn.query_optional<std::string>(
                                   "SELECT punch_date FROM attendance_corrections WHERE id=?1", id));
    out.punch_date = date.value_or("");
  }
  VEKO_TRY_ASSIGN(auto stepped,
                  approval::review_request(conn, k.kind, id, session.id, session.id, decision, note, out.self));
  // Tests whether the engine gave a value, not whether that value is true. A filled false still
  // means that the engine handled the decision, only without moving the request to a later step;
  // decide runs only when there is no value.
  if (stepped) {
    out.moved = *stepped;
  } else {
    // The decision goes before its record, so a refusal by the kind's own rules returns before an
    // approval is recorded.
    VEKO_TRY(k.decide(conn, id, decision, session.id, note));
    VEKO_TRY(db::record_request_approval(conn, k.kind, id, stage.second, decision, session.id, true, note));
  }
  const std::string reviewer = k.audit_username ? session.username : std::to_string(session.id);
  // When account 7 approves its own outing 12, the audit target reads
  // "id=12;reviewer=7;self_approved=1".
  VEKO_TRY(auth::write_audit(conn, session.id, k.audit_action,
                             fmt::format("id={};reviewer={}{}", id, reviewer, out.self ? k.self_mark : ""), decision));
  out.reviewer = session.username;
  // If the lookup finds no display name, the login name set above stays.
  if (k.display_name) {
    VEKO_TRY_ASSIGN(auto names, db::account_display_name(conn, {session.id}));
    if (!names.empty()) out.reviewer = names.front();
  }
  return out;
}

ApiResponse staff_review(const ApiRequest& r, const ReviewKind& k) {
  const QueryMap form = parse_query(r.body);
  // Each kind keeps one answer form for all its refusals, from a bad id to an error out of
  // review_in.
  auto refuse = [&](std::string_view m) { return k.coded_refusals ? error_answer(m) : message_answer(false, m); };
  const auto id = int_param(form, "id");
  if (!id) return refuse(k.bad_id);
  const std::string decision = param(form, "decision"), note = param(form, "note");
  auto done = in_immediate(r, [&](db::Connection& c) { return review_in(c, r.session, k, *id, decision, note); });
  if (!done) return refuse(done.error().message);
  after_request_change(r, k.kind, *id);
  // The export and the notification wait until the review has succeeded. Neither is given the
  // review's connection, so they are not part of its work.
  if (!done->punch_date.empty()) punch_export::queue_punch_export_day(done->punch_date);
  if (!k.event.empty())
    attendance_policy::enqueue_request_notification(
        r.database_path, k.event, k.title,
        fmt::format("{}申請 #{} 已由 {} {}", kind_label(k.kind), *id, done->reviewer,
                    decision == "approved" ? "核准" : "退回"));
  // moved is tested before the decision, because approving a middle step also has the decision
  // "approved" and would otherwise be reported as final.
  std::string text(done->moved ? "已核准，送到下一關簽核" : decision == "approved" ? k.approved : k.rejected);
  if (done->self) text += kSelfApprovedNote;
  return message_answer(true, text);
}

}  // namespace

ApiResponse leave_review(const ApiRequest& r) { return staff_review(r, kLeave); }
ApiResponse outing_review(const ApiRequest& r) { return staff_review(r, kOuting); }
ApiResponse ot_exempt_review(const ApiRequest& r) { return staff_review(r, kOtExempt); }
ApiResponse correction_review(const ApiRequest& r) { return staff_review(r, kCorrection); }
ApiResponse overtime_review(const ApiRequest& r) { return staff_review(r, kOvertime); }

}  // namespace veko::web::requests
