// Leave cancellations (銷假): filing, the applicant's withdrawal, and the staff
// decision through the cancellation's own steps.
#include "approval_flow_rules/step_engine.h"
#include "attendance_requests/leave_cancel.h"
#include "db/request_caches.h"
#include "web/routes/attendance_helpers.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

namespace rq = veko::requests;

// Self-scoped accounts act on their own leave; staff on anyone's; nobody else.
Result<std::optional<std::int64_t>> acting_scope(const auth::Session& session) {
  // A value limits the caller to that user number; an empty optional inside a successful result
  // means no limit.
  if (auto scope = self_scope_user_no(session)) return std::optional<std::int64_t>(*scope);
  // self_scope_user_no is also empty for an account without a linked person, so the permission is
  // checked here; otherwise such an account would pass as staff.
  if (holds(session, "attendance")) return std::optional<std::int64_t>{};
  return fail("只能處理自己的假單");
}

// moved is true only when an approval sends the request to a further step; answer is the text
// shown to the client.
struct CancelReviewed {
  bool moved = false;
  std::string answer;
};

// Decides one cancellation and picks the message. Applicants may not decide on their own leave
// unless they hold "system"; this is checked before anything is written.
Result<CancelReviewed> cancel_review_in(db::Connection& conn, const auth::Session& session, std::int64_t id,
                                        std::string_view decision, std::string_view note) {
  VEKO_TRY_ASSIGN(auto applicant, conn.query_optional<std::int64_t>(
                                      "SELECT l.user_no FROM attendance_leave_cancellations x JOIN "
                                      "attendance_leave_requests l ON l.id=x.leave_request_id WHERE x.id=?1",
                                      id));
  if (applicant && is_own(session, *applicant, std::nullopt) && !holds(session, "system"))
    return fail("不可審核本人的申請，請由系統管理者或其他具考勤審核權限的帳號覆核");
  // The step engine has three outcomes. True means a further step is waiting, and the function
  // ends here. Empty means the engine did not take the decision, so review_leave_cancellation
  // applies it directly. False skips that direct call and goes on to the closing messages.
  VEKO_TRY_ASSIGN(auto stepped,
                  approval::review_request(conn, "leave_cancel", id, session.id, session.id, decision, note));
  if (stepped && *stepped) return CancelReviewed{true, "已核准，送到下一關簽核"};
  if (!stepped) VEKO_TRY(rq::review_leave_cancellation(conn, id, decision, session.id, note, true));
  if (decision != "approved") return CancelReviewed{false, "銷假申請已退回，原假單維持核准"};
  // Read after the decision has been applied, because the status of the leave tells the two cases
  // apart: still "approved" means that only some of its dates were cancelled, anything else that
  // the whole leave was.
  VEKO_TRY_ASSIGN(auto leave_status, conn.query_optional<std::string>(
                                         "SELECT l.status FROM attendance_leave_cancellations x JOIN "
                                         "attendance_leave_requests l ON l.id=x.leave_request_id WHERE x.id=?1",
                                         id));
  if (leave_status == "approved")
    return CancelReviewed{false, "部分銷假已核准，已取消指定日期並退回額度，原假單其餘日期維持核准"};
  return CancelReviewed{false, "銷假已核准，原假單已取消、額度已退回"};
}

}  // namespace

// Files a cancellation. The body is read as form fields, a missing or unreadable id becomes 0, and
// the scope is settled before any write starts.
ApiResponse leave_cancel(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto scope = acting_scope(r.session);
  if (!scope) return error_answer(scope.error().message);
  const std::int64_t id = int_param(form, "id").value_or(0);
  auto filed = in_immediate(r, [&](db::Connection& c) {
    return rq::request_leave_cancellation(c, id, param(form, "reason"), param(form, "cancel_dates"), r.session.id,
                                          *scope);
  });
  if (!filed) return error_answer(filed.error().message);
  // Takes the id of the filed cancellation, not the one from the form, because the "leave_cancel"
  // kind is keyed by cancellation, as in leave_cancel_review. It runs only after the write has
  // succeeded.
  after_request_change(r, "leave_cancel", filed->id);
  return message_answer(true, filed->message);
}

ApiResponse leave_cancel_withdraw(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto scope = acting_scope(r.session);
  if (!scope) return error_answer(scope.error().message);
  const std::int64_t id = int_param(form, "id").value_or(0);
  auto done = in_immediate(
      r, [&](db::Connection& c) { return rq::withdraw_leave_cancellation(c, id, r.session.id, *scope); });
  if (!done) return error_answer(done.error().message);
  // Comes after the write; dropped earlier, the caches could be filled again with the old state.
  db::invalidate_db_caches(r.database_path);
  return message_answer(true, "已撤回銷假申請");
}

ApiResponse leave_cancel_review(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const std::int64_t id = int_param(form, "id").value_or(0);
  const std::string decision = param(form, "decision"), note = param(form, "note");
  // The check against deciding on one's own leave, the decision and the later status read share
  // one in_immediate call, so they work on the same connection as a unit.
  auto done =
      in_immediate(r, [&](db::Connection& c) { return cancel_review_in(c, r.session, id, decision, note); });
  if (!done) return message_answer(false, done.error().message);
  after_request_change(r, "leave_cancel", id);
  return message_answer(true, done->answer);
}

}  // namespace veko::web::requests
