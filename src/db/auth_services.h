// The account services that opening and migrating the database need: the setup
// wizard state, permission groups and the periodic account sweeps. The web server
// and accounts work owns these and fills in the sweeps (offboarding_sweep,
// prune_audit_log), which do nothing yet; the group helpers are complete.
// Thread-safety: functions use only the connection they are given, except the
// audit-prune times, which sit under their own lock.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct WizardState {
  bool completed = false;
  int step = 1;
  std::string data = "{}";  // a JSON object, as text
};

std::string wizard_state_json(const WizardState& state);

// Inserts an auth_groups row with its permission rows; returns the new id.
Result<std::int64_t> insert_group(Connection& conn, std::string_view name,
                                  std::string_view description, std::string_view builtin,
                                  const std::vector<std::string>& permissions);

// The union of the permissions of the account's groups.
Result<std::set<std::string>> account_permissions(Connection& conn, std::int64_t account_id);

// Sets every account's role from its groups: 'admin' with the system permission,
// else 'viewer'.
Result<void> recompute_account_roles(Connection& conn);

// Retires persons whose leaving date has passed. Filled by the accounts work.
Result<void> offboarding_sweep(Connection& conn);

// Deletes old request/result audit rows, at most every six hours per path. Filled
// by the accounts work.
Result<void> prune_audit_log(Connection& conn, const std::string& path);

// Forgets when the audit log of `path` was last pruned.
void forget_audit_prune(const std::string& path);

}  // namespace veko::db
