// The account services that opening and migrating the database need: the setup
// wizard state, permission groups, the one audit-row insert, the last-administrator
// count and the periodic account sweeps (employment-end offboarding, pruning of
// the generic request/result audit rows). The sign-in code in src/auth builds on
// these; they live here because the storage core runs them on open.
// Thread-safety: functions use only the connection they are given, except the
// audit-prune times, which sit under their own lock.
#pragma once

#include <cstdint>
#include <optional>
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

// One row of auth_audit, stamped with the process clock (UTC). `actor` is the
// account id, negative for a vendor support session, none for the system.
Result<void> insert_audit_row(Connection& conn, std::optional<std::int64_t> actor,
                              std::string_view action, std::string_view target,
                              std::string_view outcome);

// Enabled accounts that hold "system" through a group that does not deny
// "system.accounts": the accounts that can still administer accounts.
Result<std::int64_t> count_account_administrators(Connection& conn);

// Drops the browser-push subscriptions of an account (when their table exists).
Result<void> delete_push_subscriptions(Connection& conn, std::int64_t account_id);

inline constexpr std::uint64_t kDefaultAuditRetentionDays = 365;

// Days that request/result audit rows stay: the stored text as it counts
// (unreadable 365, 1..29 as 30, above 3650 as 3650, 0 keeps for ever).
std::uint64_t retention_days_from_text(const std::optional<std::string>& stored);
std::uint64_t audit_retention_days(Connection& conn);

// People whose leaving date has come become inactive and lose door access; logins
// of departed people are disabled (never the last administrator) and come back
// when the person does.
Result<void> offboarding_sweep(Connection& conn);

// Deletes at most 5,000 request/result audit rows older than the retention, at
// most every six hours per poolable path.
Result<void> prune_audit_log(Connection& conn, const std::string& path);

// Forgets when the audit log of `path` was last pruned.
void forget_audit_prune(const std::string& path);

}  // namespace veko::db
