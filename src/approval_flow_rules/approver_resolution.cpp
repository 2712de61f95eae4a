/*
 * Turns one request step into the login accounts that may act on it. dept_approver_accounts
 * chooses the route: an account designated on the step comes first, otherwise the approver kind
 * leads to the deputy, the applicant's managers, a department, a position or the staff. The person
 * lookups go from person to user number to linked account, and the list queries return ascending
 * ids. An empty list is a normal answer, not an error, and it is left to the caller to use a
 * fallback or refuse. Everything here only reads, so answers follow the tables as they stand at
 * the call.
 */
#include "approval_flow_rules/approver_resolution.h"

#include <algorithm>

#include "attendance_requests/approver_graph.h"

namespace veko::approval {
namespace {

// Linked accounts that are enabled and whose person is still employed.
constexpr std::string_view kEmployedAccount =
    " JOIN auth_account_people ap ON ap.user_no=u.user_no JOIN auth_accounts a ON a.id=ap.account_id AND "
    "a.enabled=1 JOIN users e ON e.user_no=u.user_no AND e.employment_status IN ('active','leave_pending')";

// The inner query must be named `u` and supply `user_no`, because the shared join text refers to
// `u.user_no`. DISTINCT is needed since one account can be linked to several holders.
const std::string kPositionHolders =
    "SELECT DISTINCT a.id FROM (SELECT p.user_no FROM hr_person_assignments h JOIN person_identity p ON "
    "p.id=h.person_id AND p.retired_at IS NULL WHERE h.position_id=?1) u" +
    std::string(kEmployedAccount) + " ORDER BY a.id";

// The manager only while the department is active; the extra approvers always.
const std::string kDepartmentApprovers =
    "SELECT DISTINCT a.id FROM (SELECT manager_user_no AS user_no FROM hr_departments WHERE id=?1 AND active=1 AND "
    "manager_user_no IS NOT NULL UNION SELECT user_no FROM hr_department_approvers WHERE department_id=?1) u" +
    std::string(kEmployedAccount) + " ORDER BY a.id";

// Keeps two empty results apart: without an account the flag stays false, with a disabled one it
// becomes true. Only the enabled mark is tested here, not the employment status that the position
// and department queries require.
Result<StepApprovers> one_account(db::Connection& conn, std::optional<std::int64_t> account, std::string kind) {
  StepApprovers out{{}, std::move(kind), false};
  if (!account) return out;
  VEKO_TRY_ASSIGN(bool enabled, account_enabled(conn, *account));
  if (enabled)
    out.accounts.push_back(*account);
  else
    out.account_disabled = true;
  return out;
}

}  // namespace

Result<std::vector<std::int64_t>> query_account_ids(db::Connection& conn, std::string_view sql, std::int64_t param) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  st.bind_all(param);
  std::vector<std::int64_t> ids;
  VEKO_TRY(st.each_row([&](db::Statement& r) { ids.push_back(r.int64(0)); }));
  return ids;
}

Result<std::vector<std::int64_t>> accounts_of_user_no(db::Connection& conn, std::int64_t user_no) {
  return query_account_ids(conn, "SELECT account_id FROM auth_account_people WHERE user_no=?1 ORDER BY account_id",
                           user_no);
}

// Enabled accounts sort first, then the lower id. With 3 disabled and 7 and 9 enabled the answer
// is 7; with all three disabled it is 3, so a caller that needs a working login must still test
// account_enabled. The LEFT JOIN keeps a link whose account row is absent and ranks it as
// disabled.
Result<std::optional<std::int64_t>> account_of_user_no(db::Connection& conn, std::int64_t user_no) {
  return conn.query_optional<std::int64_t>(
      "SELECT ap.account_id FROM auth_account_people ap LEFT JOIN auth_accounts a ON a.id=ap.account_id WHERE "
      "ap.user_no=?1 ORDER BY COALESCE(a.enabled,0)=1 DESC, ap.account_id LIMIT 1",
      user_no);
}

Result<std::optional<std::int64_t>> account_of_person(db::Connection& conn, std::int64_t person_id) {
  VEKO_TRY_ASSIGN(auto user_no, conn.query_optional<std::int64_t>(
                                    "SELECT user_no FROM person_identity WHERE id=?1 AND retired_at IS NULL", person_id));
  // An unknown person and a retired identity both end here with no account rather than an error.
  if (!user_no) return std::optional<std::int64_t>{};
  return account_of_user_no(conn, *user_no);
}

Result<bool> account_enabled(db::Connection& conn, std::int64_t account_id) {
  VEKO_TRY_ASSIGN(auto enabled,
                  conn.query_optional<std::int64_t>("SELECT enabled FROM auth_accounts WHERE id=?1", account_id));
  // An account that does not exist counts as disabled.
  return enabled.value_or(0) == 1;
}

Result<std::vector<std::int64_t>> staff_approver_accounts(db::Connection& conn) {
  // An account can reach the permissions through several groups, or hold both of them, so DISTINCT
  // keeps it from being listed twice.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT a.id FROM auth_accounts a JOIN auth_account_groups g ON "
                                        "g.account_id=a.id JOIN auth_group_permissions p ON p.group_id=g.group_id WHERE "
                                        "a.enabled=1 AND p.permission IN ('attendance','system') ORDER BY a.id"));
  std::vector<std::int64_t> ids;
  VEKO_TRY(st.each_row([&](db::Statement& r) { ids.push_back(r.int64(0)); }));
  return ids;
}

Result<std::vector<std::int64_t>> position_holder_accounts(db::Connection& conn, std::int64_t position_id) {
  return query_account_ids(conn, kPositionHolders, position_id);
}

Result<bool> leave_has_external_delegate(db::Connection& conn, std::int64_t leave_id) {
  // A null and an empty text both count as no outside deputy.
  VEKO_TRY_ASSIGN(auto external,
                  conn.query_optional<bool>(
                      "SELECT COALESCE(delegate_external,'')<>'' FROM attendance_leave_requests WHERE id=?1", leave_id));
  return external.value_or(false);
}

Result<StepApprovers> dept_approver_accounts(db::Connection& conn, const db::RequestContext& context,
                                             const db::RequestStep& step) {
  // The designated account replaces the approver kind altogether. This is also how a hand-over
  // takes effect: set_step_status stores the fallback account as assignee, and the next lookup
  // returns just that account.
  if (step.assignee_account_id) return one_account(conn, step.assignee_account_id, step.approver_kind);
  StepApprovers out{{}, step.approver_kind, false};
  const std::string_view kind = step.approver_kind;
  if (kind == "delegate") {
    // A named deputy takes precedence over the position in `approver_ref`, even if the deputy has
    // no usable account; the list is then empty and the position is not tried. With neither of
    // them the list is empty too.
    if (context.delegate_person_id) {
      VEKO_TRY_ASSIGN(auto account, account_of_person(conn, *context.delegate_person_id));
      return one_account(conn, account, step.approver_kind);
    }
    if (step.approver_ref) {
      VEKO_TRY_ASSIGN(out.accounts, position_holder_accounts(conn, *step.approver_ref));
    }
  } else if (kind == "manager") {
    VEKO_TRY_ASSIGN(out.accounts, requests::approvers_for_person(conn, context.user_no));
    // The changed `effective_kind` tells callers that the staff stand in for a missing manager;
    // flow check and step advance both treat such a step differently.
    if (out.accounts.empty()) {
      out.effective_kind = "staff";
      VEKO_TRY_ASSIGN(out.accounts, staff_approver_accounts(conn));
    }
  } else if (kind == "dept_manager") {
    // A step without a reference looks up id -1, so it ends in an empty list instead of an error.
    // The position branch does the same.
    VEKO_TRY_ASSIGN(out.accounts, query_account_ids(conn, kDepartmentApprovers, step.approver_ref.value_or(-1)));
  } else if (kind == "position") {
    VEKO_TRY_ASSIGN(out.accounts, position_holder_accounts(conn, step.approver_ref.value_or(-1)));
  } else {
    // Catches every kind not named above. `effective_kind` keeps the step's own text here, so it
    // reads "staff" only if the step says so.
    VEKO_TRY_ASSIGN(out.accounts, staff_approver_accounts(conn));
  }
  return out;
}

Result<std::vector<std::int64_t>> approver_accounts_except_applicant(db::Connection& conn,
                                                                     const db::RequestContext& context,
                                                                     const db::RequestStep& step) {
  VEKO_TRY_ASSIGN(auto approvers, dept_approver_accounts(conn, context, step));
  VEKO_TRY_ASSIGN(const auto own, accounts_of_user_no(conn, context.user_no));
  // `own` holds disabled accounts too, so the applicant is removed whichever linked account is
  // listed.
  std::erase_if(approvers.accounts, [&](std::int64_t a) { return std::ranges::find(own, a) != own.end(); });
  return approvers.accounts;
}

}  // namespace veko::approval
