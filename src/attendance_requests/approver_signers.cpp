// Who signs one request step, on the loaded graph.
#include <algorithm>

#include "attendance_requests/approver_graph.h"

namespace veko::requests {

// Requires an employment status of active or leave_pending as well as an enabled account.
// load_accounts fills accounts and account_of_user_no from the same row, so at() finds the entry.
std::optional<std::int64_t> ApproverGraph::signing_account(std::int64_t user_no) const {
  if (!employed_with_account.contains(user_no)) return std::nullopt;
  auto acc = account_of_user_no.find(user_no);
  if (acc == account_of_user_no.end() || !accounts.at(acc->second).enabled) return std::nullopt;
  return acc->second;
}

StepSigners ApproverGraph::step_signers(const db::RequestStep& step, const RequestContext& context) const {
  StepSigners out{{}, step.approver_kind, false};
  // An assigned account replaces the step's own rule entirely. If it is disabled or unknown,
  // nobody else steps in: the list stays empty and held_by_disabled tells the caller why.
  if (step.assignee_account_id) {
    auto it = accounts.find(*step.assignee_account_id);
    if (it != accounts.end() && it->second.enabled)
      out.accounts.push_back(*step.assignee_account_id);
    else
      out.held_by_disabled = true;
    return out;
  }
  // Drops people who cannot sign and keeps the first position of a repeated one, so a manager also
  // listed as approver appears once.
  auto add_person = [&](std::int64_t user_no) {
    if (auto a = signing_account(user_no); a && std::find(out.accounts.begin(), out.accounts.end(), *a) == out.accounts.end())
      out.accounts.push_back(*a);
  };
  auto add_holders = [&](std::optional<std::int64_t> position) {
    if (!position) return;
    if (auto it = position_holders.find(*position); it != position_holders.end())
      for (std::int64_t u : it->second) add_person(u);
  };
  if (step.approver_kind == "manager") {
    out.accounts = approvers_of(context.user_no);
    // Without an approver the step goes to the staff accounts, and effective_kind changes with it
    // so that callers see which rule really decided.
    if (out.accounts.empty()) {
      out.effective_kind = "staff";
      out.accounts = staff_accounts;
    }
  } else if (step.approver_kind == "dept_manager" && step.approver_ref) {
    if (auto d = departments.find(*step.approver_ref); d != departments.end() && d->second.active &&
                                                       d->second.manager_user_no)
      add_person(*d->second.manager_user_no);
    if (auto it = department_approvers.find(*step.approver_ref); it != department_approvers.end())
      for (std::int64_t u : it->second) add_person(u);
  } else if (step.approver_kind == "position") {
    // Every holder who can sign is offered, in order of user number; a step without a position
    // reference gets no signers.
    add_holders(step.approver_ref);
  } else if (step.approver_kind == "delegate") {
    // The copy keeps approver_ref only where the delegate is from outside.
    if (step.approver_ref) {
      add_holders(step.approver_ref);
    } else if (context.delegate_person_id) {
      // The delegate is stored as an identity id, so it is first turned into a user number. Unlike
      // add_person, this asks only for an enabled account and not for an employment status.
      if (auto id = identities.find(*context.delegate_person_id); id != identities.end())
        if (auto acc = account_of_user_no.find(id->second.user_no);
            acc != account_of_user_no.end() && accounts.at(acc->second).enabled)
          out.accounts.push_back(acc->second);
    }
  } else if (step.approver_kind == "staff") {
    out.accounts = staff_accounts;
  }
  // An unrecognised kind arrives here with no accounts and its kind unchanged.
  return out;
}

std::vector<std::int64_t> ApproverGraph::signers_on_leave(const db::RequestStep& step,
                                                          const RequestContext& context) const {
  std::vector<std::int64_t> out;
  for (std::int64_t a : step_signers(step, context).accounts) {
    const auto& account = accounts.at(a);
    // Staff, position and department steps do not filter out the applicant, so that is done here.
    // An account without a person cannot be on leave.
    if (account.user_no == context.user_no || !account.user_no) continue;
    if (on_leave_today.contains(*account.user_no)) out.push_back(a);
  }
  return out;
}

std::vector<std::string> ApproverGraph::account_names(const std::vector<std::int64_t>& ids) const {
  std::vector<std::string> names;
  for (std::int64_t id : ids)
    if (auto it = accounts.find(id); it != accounts.end()) names.push_back(it->second.name);
  return names;
}

}  // namespace veko::requests
