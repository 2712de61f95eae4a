// Steps that settle without a person: skipped when the applicant alone would
// sign or the same person already approved, handed to the fallback account
// when nobody can sign; and the final decision of a request.
#include <fmt/format.h>

#include <algorithm>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approver_resolution.h"
#include "approval_flow_rules/step_engine.h"
#include "attendance_requests/leave_cancel.h"
#include "attendance_requests/ot_exempt.h"
#include "attendance_requests/outing.h"
#include "attendance_requests/request_reviews.h"
#include "db/request_approvals.h"
#include "db/request_workflows.h"

namespace veko::approval {
namespace {

// A workflow has at most 10 steps; more passes mean a loop.
constexpr int kMaxPasses = 12;

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The note of a skip, or none when the step waits for a person.
Result<std::optional<std::string>> skip_note(db::Connection& conn, const db::RequestContext& context,
                                             const db::RequestStep& step, const std::vector<std::int64_t>& own) {
  VEKO_TRY_ASSIGN(auto approvers, dept_approver_accounts(conn, context, step));
  // Staff steps always wait for a person, even when the applicant is among the staff or the list
  // is empty.
  if (approvers.effective_kind == "staff") return std::optional<std::string>{};
  // Leaves the step active in every case, hence the empty result. The fallback becomes the
  // assignee only if the step has none yet, so a hand-over happens at most once; a disabled
  // fallback leaves the step as it was.
  auto hand_over = [&](std::string_view note, bool allowed) -> Result<std::optional<std::string>> {
    if (allowed && !step.assignee_account_id && step.fallback_account_id) {
      VEKO_TRY_ASSIGN(bool enabled, account_enabled(conn, *step.fallback_account_id));
      if (enabled)
        VEKO_TRY(set_step_status(conn, context.kind, context.request_id, step.step_no, "active", note,
                                 step.fallback_account_id));
    }
    return std::optional<std::string>{};
  };
  // Tested before the applicant's accounts are removed, to tell a step without any approver from
  // one where only the applicant could sign.
  if (approvers.accounts.empty()) return hand_over("本關沒有簽核人，交給備援帳號", true);
  std::erase_if(approvers.accounts, [&](std::int64_t a) { return contains(own, a); });
  if (approvers.accounts.empty()) {
    // A fallback that belongs to the applicant would let them approve their own request, so it
    // does not count and the step is skipped instead.
    const bool fallback_usable = step.fallback_account_id && !contains(own, *step.fallback_account_id);
    bool enabled = false;
    if (fallback_usable && !step.assignee_account_id) {
      VEKO_TRY_ASSIGN(enabled, account_enabled(conn, *step.fallback_account_id));
    }
    if (enabled) return hand_over("申請人即本關簽核人，交給備援帳號", true);
    return std::optional<std::string>("申請人即本關簽核人");
  }
  // While no deputy is named, a step that has to name one must not be skipped on the strength of
  // an earlier approval.
  if (step.assigns_delegate && !context.delegate_person_id) return std::optional<std::string>{};
  VEKO_TRY_ASSIGN(const auto all, db::request_steps(conn, context.kind, context.request_id));
  // Only real approvals count, since skipped steps carry another status. If account 7 approved
  // step 1 and step 2 lists 7 and 9, step 2 is skipped although 9 could still sign.
  for (const auto& earlier : all)
    if (earlier.step_no < step.step_no && earlier.status == "approved" && earlier.acted_by &&
        contains(approvers.accounts, *earlier.acted_by))
      return std::optional<std::string>(fmt::format("同一人已於第 {} 關核准", earlier.step_no));
  return std::optional<std::string>{};
}

}  // namespace

// A null assignee keeps the stored one, and `acted_at` changes only for a skip, so a hand-over
// does not look like an action already taken. The note is replaced each time.
Result<void> set_step_status(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                             std::int64_t step_no, std::string_view status, std::string_view note,
                             std::optional<std::int64_t> assignee) {
  VEKO_TRY(conn.execute("UPDATE attendance_request_steps SET status=?4,note=?5,"
                        "assignee_account_id=COALESCE(?6,assignee_account_id),acted_at=CASE WHEN ?4='skipped' THEN "
                        "datetime('now','+8 hours') ELSE acted_at END WHERE kind=?1 AND request_id=?2 AND step_no=?3",
                        kind, request_id, step_no, status, note, assignee));
  return {};
}

Result<bool> advance_request_steps(db::Connection& conn, std::string_view kind, std::int64_t request_id) {
  // Each pass settles at most one step and reads the request afresh. With three steps that can all
  // be skipped, passes 0 and 1 move on and pass 2 finds no next step and finishes the request.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, request_id));
    if (!context) return false;
    VEKO_TRY_ASSIGN(const auto own, accounts_of_user_no(conn, context->user_no));
    VEKO_TRY_ASSIGN(auto active, db::active_request_step(conn, kind, request_id));
    if (!active) return false;
    VEKO_TRY_ASSIGN(auto note, skip_note(conn, *context, *active, own));
    // No note means that the step stays active, possibly with the fallback as its new assignee.
    if (!note) return true;
    // The skip is stored before the next step is activated, so the settled step is no longer the
    // active one when the loop looks again.
    VEKO_TRY(set_step_status(conn, kind, request_id, active->step_no, "skipped", *note, std::nullopt));
    VEKO_TRY_ASSIGN(auto next, db::activate_next_step(conn, kind, request_id, active->step_no));
    if (next) continue;
    // Skipping the last step approves the whole request. The decision is entered in the
    // requester's name with the skip note, as no approver acted on this step.
    VEKO_TRY(finish_request(conn, kind, request_id, "approved", context->requested_by, *note, active->step_no));
    return false;
  }
  // Returned as an error so that the caller can roll back the skips made so far.
  return fail("流程關卡過多");
}

// Passes the decision to the review function of the request kind. The order of note and actor
// differs between these functions, so check it when adding or changing a branch.
Result<void> finish_request(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                            std::string_view decision, std::int64_t actor_id, std::string_view note,
                            std::int64_t step_no) {
  // Returns directly, so no approval is recorded at the end of this function for a cancellation.
  if (kind == "leave_cancel") return requests::review_leave_cancellation(conn, request_id, decision, actor_id, note, false);
  if (kind == "leave") {
    VEKO_TRY(requests::review_leave_request(conn, request_id, decision, actor_id, note));
  } else if (kind == "overtime") {
    VEKO_TRY(requests::review_overtime_request(conn, request_id, decision, note, actor_id));
  } else if (kind == "correction") {
    VEKO_TRY(requests::review_punch_correction(conn, request_id, decision, note, actor_id));
  } else if (kind == "outing") {
    VEKO_TRY(requests::update_outing_status(conn, request_id, decision, actor_id, note));
  } else if (kind == "ot_exempt") {
    VEKO_TRY(requests::review_after_hours_exemption(conn, request_id, decision, actor_id, note));
  } else {
    return fail("申請類型無效");
  }
  // Reached only when the review succeeded, so a refused review leaves no approval record from
  // here.
  return db::record_request_approval(conn, kind, request_id, step_no, decision, actor_id, false, note);
}

}  // namespace veko::approval
