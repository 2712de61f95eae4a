// The stored side of the permission model: the super-administrator group, the
// last-administrator guard and the rights of vendor support sessions. Groups and
// roles themselves live in db/auth_services.h (the migrations use them too).
// Callers own the transaction; every write runs inside an immediate one so that
// the guard sees the change and no concurrent writer.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

inline constexpr std::string_view kLastAdminRefusal =
    "至少要保留一位啟用中、具備「系統」權限的帳號；此變更未儲存";
inline constexpr std::string_view kDeletedSupportGroup = "（群組已刪除，沒有任何權限）";

// Distinct permissions over the account's groups, sorted by text.
Result<std::vector<std::string>> sorted_account_permissions(db::Connection& conn,
                                                            std::int64_t account_id);

// Makes the account a member of the built-in all-permissions group only,
// creating or repairing that group; recomputes every role.
Result<void> ensure_super_admin_group(db::Connection& conn, std::int64_t account_id);

// Refuses when no enabled account holds "system" through a group that does not
// deny "system.accounts". Run after the change, inside its transaction.
Result<void> keep_system_account(db::Connection& conn);

struct GroupRights {
  std::string username;
  std::string role;                      // "admin" or "viewer"
  std::vector<std::string> permissions;  // in the fixed order of the eight keys
  std::vector<std::string> denied;       // sorted
  std::string group_name;                // kDeletedSupportGroup when none applies
};

// Rights of a vendor support session: those of the group the customer chose.
// A customer who chose no group, or whose group is gone, grants nothing.
Result<GroupRights> load_group_rights(db::Connection& conn, std::string_view operator_name);

// The permissions of one group, in row order.
Result<std::vector<std::string>> group_permissions(db::Connection& conn, std::int64_t group_id);

}  // namespace veko::auth
