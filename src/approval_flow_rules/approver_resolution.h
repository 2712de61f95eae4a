// Who may act on one request step: the login accounts its approver kind names
// (deputy, manager, department, position or attendance staff), read from the
// account, person and department tables. Every account linked to a user
// number is that person's own.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/request_context.h"
#include "db/request_workflows_steps.h"
#include "db/sqlite.h"

namespace veko::approval {

struct StepApprovers {
  std::vector<std::int64_t> accounts;
  std::string effective_kind;     // "staff" where a manager step found no approver
  bool account_disabled = false;  // the one designated account is disabled
};

Result<StepApprovers> dept_approver_accounts(db::Connection& conn, const db::RequestContext& context,
                                             const db::RequestStep& step);
// The approvers without any account of the applicant; order kept.
Result<std::vector<std::int64_t>> approver_accounts_except_applicant(db::Connection& conn,
                                                                     const db::RequestContext& context,
                                                                     const db::RequestStep& step);

// Every account linked to the user number, ascending.
Result<std::vector<std::int64_t>> accounts_of_user_no(db::Connection& conn, std::int64_t user_no);
// The one account that stands for a user number: the lowest enabled id, else
// the lowest id; none without a link.
Result<std::optional<std::int64_t>> account_of_user_no(db::Connection& conn, std::int64_t user_no);
// account_of_user_no of the person's active identity.
Result<std::optional<std::int64_t>> account_of_person(db::Connection& conn, std::int64_t person_id);
Result<bool> account_enabled(db::Connection& conn, std::int64_t account_id);
Result<std::vector<std::int64_t>> staff_approver_accounts(db::Connection& conn);
Result<std::vector<std::int64_t>> position_holder_accounts(db::Connection& conn, std::int64_t position_id);
// The integer first column of every row of `sql` with ?1 bound to `param`.
Result<std::vector<std::int64_t>> query_account_ids(db::Connection& conn, std::string_view sql, std::int64_t param);
// The leave names an outside deputy; false when the leave does not exist.
Result<bool> leave_has_external_delegate(db::Connection& conn, std::int64_t leave_id);

}  // namespace veko::approval
