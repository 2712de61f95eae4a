// Whether an account approves requests for somebody: the condition the session
// lookup uses to fill is_manager. The approval rules themselves belong to the
// requests and approvals module, which may take this over.
#pragma once

#include <string>
#include <string_view>

namespace veko::auth {

// SQL condition text, true when the account `account_id_expr` (a column or
// parameter of the surrounding query, never input) approves for somebody.
std::string approver_scope_sql(std::string_view account_id_expr);

}  // namespace veko::auth
