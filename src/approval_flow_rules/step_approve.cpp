// One approver's decision on a request's active step.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approver_resolution.h"
#include "approval_flow_rules/step_engine.h"
#include "attendance_requests/leave_cancel.h"
#include "attendance_requests/leave_filing.h"
#include "clock/date_list.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/person_link.h"
#include "db/request_approvals.h"
#include "db/request_caches.h"
#include "db/request_workflows.h"
#include "leave_types/leave_types.h"

namespace veko::approval {
namespace {

// Used where the request or step exists but has moved on: the row is no longer pending, no step is
// active, the expected step has ended, or the guarded update matched no row.
constexpr std::string_view kStale = "此關已被處理，請重新整理";
// Used where the request row or its context cannot be found.
constexpr std::string_view kGone = "申請已處理或不存在，請重新整理";

// The cache entries are found by the connection's database path, so code working on the same file
// through another connection is covered by the same call.
void drop_caches(db::Connection& conn) { db::invalidate_db_caches(db::connection_path(conn)); }

// The table name is formatted into the SQL because a name cannot be a bound parameter; the caller
// takes it from db::request_table. A missing row and a decided row get different messages.
Result<void> check_pending(db::Connection& conn, std::string_view table, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto status,
                  conn.query_optional<std::string>(fmt::format("SELECT status FROM {} WHERE id=?1", table), id));
  if (!status) return fail(std::string(kGone));
  if (*status != "pending") return fail(std::string(kStale));
  return {};
}

// Stops a decision made on an outdated page from landing on a later step. If the page showed step
// 1 and step 2 is now active, step 1 reads 'approved' and the call fails, even when the same
// account could sign step 2. Without an expected step there is nothing to compare.
Result<void> check_expected_step(db::Connection& conn, std::string_view kind, std::int64_t id,
                                 std::optional<std::int64_t> expected, std::int64_t active) {
  if (!expected || *expected == active) return {};
  VEKO_TRY_ASSIGN(auto status, conn.query_optional<std::string>(
                                   "SELECT status FROM attendance_request_steps WHERE kind=?1 AND request_id=?2 AND "
                                   "step_no=?3",
                                   kind, id, *expected));
  // These four statuses mean the expected step is over. An expected step with another status, or
  // with no row, passes here, and the decision is then judged against the active step.
  if (status && (*status == "approved" || *status == "skipped" || *status == "rejected" || *status == "cancelled"))
    return fail(std::string(kStale));
  return {};
}

// Picks the refusal text from the step's stored approver_kind. A staff step numbered 2 or higher
// is worded as following a manager's approval; kinds other than staff and manager get the step
// number and name.
std::string not_yours(const db::RequestStep& step) {
  if (step.approver_kind == "staff")
    return step.step_no >= 2 ? "主管已核准，正等待考勤人員最後審核" : "這筆申請由考勤人員審核";
  if (step.approver_kind == "manager") return "這筆申請不在你的負責人員範圍內";
  return fmt::format("第 {} 關「{}」不是由你簽核", step.step_no, step.step_name);
}

// An empty cancel_dates list stands for the whole leave, so the months of the leave itself are
// checked; otherwise only the months of the listed dates count. Unlike the other kinds in
// guard_months, a missing pending row is an error here.
Result<void> guard_leave_cancel_months(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT leave_request_id,cancel_dates FROM attendance_leave_cancellations WHERE "
                                        "id=?1 AND status='pending'"));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("找不到銷假申請");
  const std::int64_t leave_id = st.int64(0);
  const auto dates = parse_date_list(st.text(1));
  if (!dates.empty()) return requests::ensure_months_open(conn, dates);
  return requests::ensure_leave_months_open(conn, leave_id);
}

// The months an approval changes must be open; a row gone meanwhile passes.
Result<void> guard_months(db::Connection& conn, std::string_view kind, std::int64_t id) {
  // An outing is approved without a month check.
  if (kind == "outing") return {};
  if (kind == "leave_cancel") return guard_leave_cancel_months(conn, id);
  if (kind == "leave") {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT start_date,end_date FROM attendance_leave_requests WHERE id=?1 AND "
                                          "status='pending'"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    const std::string from = st.text(0), to = st.text(1);
    return requests::ensure_range_open(conn, from, to);
  }
  // The remaining kinds are expected to keep their day in a work_date column, so a new kind
  // without that column needs its own branch above.
  VEKO_TRY_ASSIGN(auto table, db::request_table(kind));
  VEKO_TRY_ASSIGN(auto date, conn.query_optional<std::string>(
                                 fmt::format("SELECT work_date FROM {} WHERE id=?1 AND status='pending'", table), id));
  if (date) return db::ensure_month_open(conn, *date);
  return {};
}

// Adds up the leave's day rows, where day is the length of a full leave day in minutes. With day =
// 480, a row of 1 unit over the slot 0 to 1440 gives 480, and a row of 0.5 units over 540 to 720
// gives min(180, 240) = 180. A leave without rows gives 0.
Result<std::int64_t> leave_minutes(db::Connection& conn, std::int64_t leave_id, std::int64_t day) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT units,slot_start,slot_end FROM attendance_leave_days WHERE request_id=?1"));
  st.bind_all(leave_id);
  std::int64_t total = 0;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    // Units can be fractions, so the product is rounded to the nearest minute: 0.33 of 480 is
    // 158.4 and counts as 158.
    const auto charged = static_cast<std::int64_t>(std::llround(r.real(0) * static_cast<double>(day)));
    const std::int64_t start = r.int64(1), end = r.int64(2);
    // The slot 0 to 1440 means the full day, so its width says nothing about the charged time and
    // the units decide. For a partial slot the smaller of width and charge is taken.
    total += start == 0 && end == 1440 ? charged : std::min(end - start, charged);
  }));
  return total;
}

// The request's length for the layered decision; none (unlimited) for kinds
// that are not leave.
Result<std::optional<std::int64_t>> request_minutes(db::Connection& conn, std::string_view kind, std::int64_t id) {
  // An empty result means no length applies, which ends_here reads as not within the limit. It
  // must stay distinct from 0, which would be a very short request.
  if (kind != "leave" && kind != "leave_cancel") return std::optional<std::int64_t>{};
  VEKO_TRY_ASSIGN(const std::int64_t day, leave_types::leave_day_minutes(conn));
  if (kind == "leave") {
    VEKO_TRY_ASSIGN(auto minutes, leave_minutes(conn, id, day));
    return std::optional<std::int64_t>(minutes);
  }
  VEKO_TRY_ASSIGN(auto leave, conn.query_optional<std::int64_t>(
                                  "SELECT leave_request_id FROM attendance_leave_cancellations WHERE id=?1", id));
  if (!leave) return std::optional<std::int64_t>(0);
  VEKO_TRY_ASSIGN(auto minutes, leave_minutes(conn, *leave, day));
  VEKO_TRY_ASSIGN(auto cancelled, requests::cancellation_dates_of_leave(conn, *leave));
  // Every cancelled date counts as one full day on top of the minutes in the leave's day rows: 480
  // minutes in the rows and two cancelled dates at day = 480 make 480 + 960 = 1440.
  return std::optional<std::int64_t>(minutes + static_cast<std::int64_t>(cancelled.size()) * day);
}

// Refuses the applicant, then a person who is not employed staff, then one without an enabled
// account, so the message names the first obstacle. On success the optional is always filled,
// because usable can only become true when an account exists; assign_deputy relies on that when it
// dereferences its fallback.
Result<std::optional<std::int64_t>> checked_deputy_account(db::Connection& conn, const db::RequestContext& context,
                                                           const DeputyChoice& deputy) {
  if (deputy.user_no == context.user_no) return fail("職務代理人不能是申請人本人");
  VEKO_TRY_ASSIGN(bool employed, conn.query_value<bool>(
                                     "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status IN "
                                     "('active','leave_pending') AND person_kind='staff')",
                                     deputy.user_no));
  if (!employed) return fail("職務代理人必須是在職員工");
  VEKO_TRY_ASSIGN(auto account, account_of_user_no(conn, deputy.user_no));
  bool usable = false;
  if (account) {
    VEKO_TRY_ASSIGN(usable, account_enabled(conn, *account));
  }
  if (!usable) return fail("職務代理人還沒有可用的登入帳號，無法登入按同意");
  return account;
}

// Names the leave's deputy at a step that asks for it; returns the approval
// note ("指定職代：…") when a deputy was named.
Result<std::optional<std::string>> assign_deputy(db::Connection& conn, const db::RequestContext& context,
                                                 const std::optional<DeputyChoice>& deputy, std::string_view note) {
  // Naming nobody is accepted only if the leave already has a delegate, either a person or an
  // external one. The empty result tells the caller to keep the approver's own note.
  if (!deputy) {
    VEKO_TRY_ASSIGN(bool external, leave_has_external_delegate(conn, context.request_id));
    if (!context.delegate_person_id && !external) return fail("這一關要指定職務代理人");
    return std::optional<std::string>{};
  }
  VEKO_TRY_ASSIGN(auto account, checked_deputy_account(conn, context, *deputy));
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, deputy->user_no));
  if (!person) return fail("找不到職務代理人的人員身分");
  const std::string handover(trim_space(deputy->note));
  // The limit is checked after trimming and before the first update, so an overlong handover note
  // changes nothing on the leave.
  if (utf8_chars(handover) > 300) return fail("交接說明最多 300 個字");
  const std::int64_t id = context.request_id;
  // Only delegate steps still waiting are changed, here and in the assignee update below; a
  // delegate step that is active or finished keeps its data.
  VEKO_TRY(conn.execute("UPDATE attendance_request_steps SET approver_ref=NULL WHERE kind='leave' AND request_id=?1 "
                        "AND approver_kind='delegate' AND status='waiting'",
                        id));
  // Clears the external delegate so the leave does not carry two. The handover note is appended,
  // not substituted: an existing "A" and a new "B" become two lines, an empty new note leaves "A"
  // alone, and an empty old note gets "B" without a leading line break.
  VEKO_TRY(conn.execute("UPDATE attendance_leave_requests SET delegate_person_id=?2,delegate_external='',"
                        "delegate_note=CASE WHEN ?3='' THEN delegate_note WHEN delegate_note='' THEN ?3 ELSE "
                        "delegate_note||char(10)||?3 END WHERE id=?1",
                        id, *person, handover));
  // The account found through the person is preferred; the one already checked by user number
  // fills in when that lookup finds none, so the assignee is never empty below.
  VEKO_TRY_ASSIGN(auto assignee, account_of_person(conn, *person));
  if (!assignee) assignee = account;
  VEKO_TRY(conn.execute("UPDATE attendance_request_steps SET assignee_account_id=?2 WHERE kind='leave' AND "
                        "request_id=?1 AND approver_kind='delegate' AND status='waiting'",
                        id, *assignee));
  // The outer optional is empty when no row matches and the inner one when the name is NULL; both
  // end as an empty name in the note.
  VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::optional<std::string>>(
                                 "SELECT name FROM users WHERE user_no=?1", deputy->user_no));
  const std::string who = name && *name ? **name : std::string();
  return std::optional<std::string>(note.empty() ? fmt::format("指定職代：{}", who)
                                                 : fmt::format("指定職代：{}；{}", who, note));
}

// Whether an approval at this step ends the request: no later step waits, or
// the request is within the step's layered-decision limit.
Result<bool> ends_here(db::Connection& conn, std::string_view kind, std::int64_t id, const db::RequestStep& active) {
  // Looks only at higher-numbered steps that are still waiting, so skipped or finished ones do not
  // keep the request open.
  VEKO_TRY_ASSIGN(bool later, conn.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM attendance_request_steps WHERE kind=?1 AND request_id=?2 "
                                  "AND step_no>?3 AND status='waiting')",
                                  kind, id, active.step_no));
  if (!later) return true;
  if (!active.final_if_minutes_le) return false;
  VEKO_TRY_ASSIGN(auto minutes, request_minutes(conn, kind, id));
  // The limit is inclusive: with a limit of 480 minutes, a leave of 480 ends here and one of 481
  // goes on. Kinds without a length never end early.
  return minutes && *minutes <= *active.final_if_minutes_le;
}

}  // namespace

// Checks come first, from input to request state to the signer's right, and then one of three
// paths runs: rejection, final approval, or approval of this step with a move to the next. Several
// rows change along the way, so an error must lead the caller to roll back its transaction. On the
// third path the result is whatever advance_request_steps reports.
Result<bool> approve_request_step(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                  std::int64_t account, std::int64_t actor_id, std::string_view decision,
                                  std::string_view note_text, const std::optional<DeputyChoice>& deputy,
                                  std::optional<std::int64_t> expected_step, bool self_approval_allowed) {
  if (decision != "approved" && decision != "rejected") return fail("審核結果無效");
  const std::string note(trim_space(note_text));
  if (utf8_chars(note) > 300) return fail("審核備註最多 300 個字");
  VEKO_TRY_ASSIGN(auto table, db::request_table(kind));
  // Has to come before the active step is looked up, so that a request without steps gets them. It
  // must leave existing steps as they are, since review_request and each simulated approval reach
  // it again for the same request.
  VEKO_TRY(db::create_request_steps(conn, kind, request_id));
  VEKO_TRY(check_pending(conn, table, request_id));
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, request_id));
  if (!context) return fail(std::string(kGone));
  VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, kind, request_id));
  if (!active) return fail(std::string(kStale));
  VEKO_TRY(check_expected_step(conn, kind, request_id, expected_step, active->step_no));
  VEKO_TRY_ASSIGN(auto approvers, dept_approver_accounts(conn, *context, *active));
  VEKO_TRY_ASSIGN(const auto own, accounts_of_user_no(conn, context->user_no));
  // Tested before membership, so an applicant who is also listed as an approver is still refused.
  // With self_approval_allowed the applicant passes this line but must still be among the step's
  // approvers.
  if (!self_approval_allowed && std::ranges::find(own, account) != own.end()) return fail("主管不可覆核自己的申請");
  if (std::ranges::find(approvers.accounts, account) == approvers.accounts.end()) return fail(not_yours(*active));

  // A rejection ends the request at once, so it needs neither open months nor a deputy, and a
  // request in a closed month can still be rejected.
  if (decision == "rejected") {
    VEKO_TRY(finish_request(conn, kind, request_id, "rejected", actor_id, note, active->step_no));
    drop_caches(conn);
    return false;
  }
  VEKO_TRY(guard_months(conn, kind, request_id));
  std::string step_note = note;
  // The deputy is stored before the request can be finished or advanced, so the code that follows
  // already sees the delegate and the assignee of the waiting delegate steps.
  if (active->assigns_delegate && kind == "leave") {
    VEKO_TRY_ASSIGN(auto deputy_text, assign_deputy(conn, *context, deputy, note));
    if (deputy_text) step_note = *deputy_text;
  }
  VEKO_TRY_ASSIGN(bool final, ends_here(conn, kind, request_id, *active));
  if (final) {
    // Puts the deputy text on the step while leaving it 'active', because closing the steps
    // belongs to finish_request. The empty last argument leaves the assignee alone.
    if (step_note != note) VEKO_TRY(set_step_status(conn, kind, request_id, active->step_no, "active", step_note, {}));
    VEKO_TRY(finish_request(conn, kind, request_id, "approved", actor_id, step_note, active->step_no));
    drop_caches(conn);
    return false;
  }
  // The status='active' condition lets only one of two competing approvals change the row.
  // acted_by receives the signing account, while the history below receives actor_id. The time is
  // stored as UTC plus 8 hours.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_request_steps SET status='approved',acted_by=?4,note=?5,"
                                            "acted_at=datetime('now','+8 hours') WHERE kind=?1 AND request_id=?2 AND "
                                            "step_no=?3 AND status='active'",
                                            kind, request_id, active->step_no, account, step_note));
  if (changed == 0) return fail(std::string(kStale));
  // Runs after this step has left 'active', so the request does not have two active steps at once.
  VEKO_TRY(db::activate_next_step(conn, kind, request_id, active->step_no));
  drop_caches(conn);
  // For a leave_cancel, an intermediate approval is recorded on its step row only.
  if (kind != "leave_cancel")
    VEKO_TRY(db::record_request_approval(conn, kind, request_id, active->step_no, "approved", actor_id, false, step_note));
  VEKO_TRY_ASSIGN(bool waits, advance_request_steps(conn, kind, request_id));
  // Dropped a second time because the history and the advance ran after the first drop and may
  // have changed rows again.
  drop_caches(conn);
  return waits;
}

// Gives no expected step and leaves self-approval at its default, so it acts on whichever step is
// active and refuses the applicant's own accounts.
Result<bool> approve_active_step(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                 std::int64_t account, std::int64_t actor_id, std::string_view note,
                                 const std::optional<DeputyChoice>& deputy) {
  return approve_request_step(conn, kind, request_id, account, actor_id, "approved", note, deputy, std::nullopt);
}

// A filled result means the approval was taken here as an intermediate step. An empty one means
// nothing was decided and the caller goes on itself: for a rejection, a missing context or active
// step, an account that is not a staff approver of the step, or a last step.
Result<std::optional<bool>> review_request(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                           std::int64_t account, std::int64_t actor_id, std::string_view decision,
                                           std::string_view note, bool self_approval_allowed) {
  if (decision != "approved") return std::optional<bool>{};
  VEKO_TRY(db::create_request_steps(conn, kind, request_id));
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, request_id));
  VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, kind, request_id));
  if (!context || !active) return std::optional<bool>{};
  VEKO_TRY_ASSIGN(auto approvers, dept_approver_accounts(conn, *context, *active));
  // Uses the kind that resolving the approvers arrived at, which can differ from the approver_kind
  // stored on the step.
  if (approvers.effective_kind != "staff" ||
      std::ranges::find(approvers.accounts, account) == approvers.accounts.end())
    return std::optional<bool>{};
  VEKO_TRY_ASSIGN(bool later, conn.query_value<bool>(
                                  "SELECT EXISTS(SELECT 1 FROM attendance_request_steps WHERE kind=?1 AND request_id=?2 "
                                  "AND step_no>?3 AND status='waiting')",
                                  kind, request_id, active->step_no));
  if (!later) return std::optional<bool>{};
  // No deputy can be named on this path, so a leave step that assigns one fails unless the leave
  // already has a delegate.
  VEKO_TRY_ASSIGN(bool waits, approve_request_step(conn, kind, request_id, account, actor_id, "approved", note,
                                                   std::nullopt, std::nullopt, self_approval_allowed));
  return std::optional<bool>(waits);
}

}  // namespace veko::approval
