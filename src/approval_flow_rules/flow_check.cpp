// The check right after a request's steps are made: every step must have
// somebody who can sign it, and a leave's deputy must be able to agree.
#include <fmt/format.h>

#include <algorithm>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_flow_rules/approver_resolution.h"

namespace veko::approval {
namespace {

constexpr std::string_view kNoExternalDeputy = "這個流程不接受外部職代，請改選本單位的職務代理人";

// Carried from step to step in flow order, so what one step sets affects only the steps after it
// and the final check.
struct FlowWalk {
  bool deputy_named_by_approver = false;
  bool external_served = false;
};

// The fallback account counts as a signer as long as it is not the applicant's own; whether it is
// enabled is not looked at here.
bool has_other_signer(const db::RequestStep& step, const std::vector<std::int64_t>& accounts,
                      const std::vector<std::int64_t>& own) {
  auto other = [&](std::int64_t a) { return std::ranges::find(own, a) == own.end(); };
  return std::ranges::any_of(accounts, other) || (step.fallback_account_id && other(*step.fallback_account_id));
}

Result<void> check_delegate_step(db::Connection& conn, const db::RequestContext& context,
                                 const db::RequestStep& step, bool external, FlowWalk& walk) {
  // An earlier approver will choose the deputy, so there is nobody to check at filing.
  if (walk.deputy_named_by_approver) return {};
  if (external) {
    // An outside deputy has no account here to agree with, so the step needs a position whose
    // holders confirm instead.
    if (!step.approver_ref) return fail(std::string(kNoExternalDeputy));
    VEKO_TRY_ASSIGN(auto approvers, dept_approver_accounts(conn, context, step));
    if (approvers.accounts.empty() && !step.fallback_account_id)
      return fail(fmt::format("流程第 {} 關「{}」的代確認職位目前沒有人，請洽考勤管理者", step.step_no, step.step_name));
    walk.external_served = true;
    walk.deputy_named_by_approver = false;
    return {};
  }
  if (!context.delegate_person_id)
    return fail(fmt::format("此流程第 {} 關「{}」需要職務代理人同意，請指定職務代理人", step.step_no, step.step_name));
  VEKO_TRY_ASSIGN(auto account, account_of_person(conn, *context.delegate_person_id));
  bool usable = false;
  if (account) {
    VEKO_TRY_ASSIGN(usable, account_enabled(conn, *account));
  }
  // account_of_person prefers an enabled account, so a disabled answer means the deputy has no
  // enabled one at all.
  if (!usable) return fail("職務代理人還沒有可用的登入帳號，無法登入按同意");
  return {};
}

}  // namespace

Result<void> validate_request_flow(db::Connection& conn, std::string_view kind, std::int64_t request_id) {
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, request_id));
  // A request without a context passes, as there are no steps to judge it by.
  if (!context) return {};
  VEKO_TRY_ASSIGN(const auto steps, db::request_steps(conn, kind, request_id));
  VEKO_TRY_ASSIGN(const auto own, accounts_of_user_no(conn, context->user_no));
  bool external = false;
  if (kind == "leave") {
    VEKO_TRY_ASSIGN(external, leave_has_external_delegate(conn, request_id));
  }
  FlowWalk walk;
  for (const auto& step : steps) {
    if (step.approver_kind == "delegate") {
      VEKO_TRY(check_delegate_step(conn, *context, step, external, walk));
      continue;
    }
    VEKO_TRY_ASSIGN(auto approvers, dept_approver_accounts(conn, *context, step));
    // Staff and manager steps pass even with an empty list. A department or position step with
    // neither approver nor fallback stops the filing.
    if (approvers.accounts.empty() && !step.fallback_account_id && approvers.effective_kind != "staff" &&
        approvers.effective_kind != "manager")
      return fail(fmt::format("流程第 {} 關「{}」目前找不到簽核人，請洽考勤管理者", step.step_no, step.step_name));
    // Set only after the step passed its own check. If step 1 names the deputy, a delegate step 2
    // needs none at filing; in the reverse order the delegate step comes first and still demands
    // one.
    if (step.assigns_delegate && has_other_signer(step, approvers.accounts, own)) walk.deputy_named_by_approver = true;
  }
  // Refuses an outside deputy that no delegate step took up, for example in a flow that has no
  // such step.
  if (external && !walk.external_served) return fail(std::string(kNoExternalDeputy));
  return {};
}

}  // namespace veko::approval
