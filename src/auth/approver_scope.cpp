/*
 * Builds the SQL test for whether an account approves for somebody: an OR of four EXISTS lookups
 * over one id text. The outer parentheses keep it whole beside an AND or NOT.
 */
#include "auth/approver_scope.h"

#include <fmt/format.h>

namespace veko::auth {

std::string approver_scope_sql(std::string_view id) {
  return fmt::format(
      "(EXISTS(SELECT 1 FROM approval_people ap WHERE ap.account_id={0} AND ap.mode='include') "
      "OR EXISTS(SELECT 1 FROM auth_account_people lp JOIN hr_departments hd ON "
      "hd.manager_user_no=lp.user_no "
      "WHERE lp.account_id={0}) "
      "OR EXISTS(SELECT 1 FROM auth_account_people lp JOIN hr_department_approvers ha ON "
      "ha.user_no=lp.user_no "
      "WHERE lp.account_id={0}) "
      "OR EXISTS(SELECT 1 FROM approval_overrides ao WHERE ao.account_id={0}))",
      id);
}

}  // namespace veko::auth
