#include "db/auth_services.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace veko::db {

std::string wizard_state_json(const WizardState& state) {
  return fmt::format(R"({{"completed":{},"step":{},"data":{}}})", state.completed, state.step,
                     state.data.empty() ? "{}" : state.data);
}

Result<std::int64_t> insert_group(Connection& conn, std::string_view name,
                                  std::string_view description, std::string_view builtin,
                                  const std::vector<std::string>& permissions) {
  VEKO_TRY(conn.execute("INSERT INTO auth_groups(name,description,builtin) VALUES(?1,?2,?3)", name,
                        description, builtin));
  const std::int64_t id = conn.last_insert_rowid();
  for (const auto& p : permissions) {
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO auth_group_permissions(group_id,permission) VALUES(?1,?2)", id, p));
  }
  return id;
}

Result<std::set<std::string>> account_permissions(Connection& conn, std::int64_t account_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT p.permission FROM auth_account_groups g "
                                        "JOIN auth_group_permissions p ON p.group_id=g.group_id "
                                        "WHERE g.account_id=?1"));
  st.bind_all(account_id);
  std::set<std::string> out;
  VEKO_TRY(st.each_row([&](Statement& row) { out.insert(row.text(0)); }));
  return out;
}

Result<void> recompute_account_roles(Connection& conn) {
  VEKO_TRY(conn.execute(
      "UPDATE auth_accounts SET role=CASE WHEN EXISTS(SELECT 1 FROM auth_account_groups g "
      "JOIN auth_group_permissions p ON p.group_id=g.group_id "
      "WHERE g.account_id=auth_accounts.id AND p.permission='system') THEN 'admin' ELSE 'viewer' "
      "END"));
  return {};
}

Result<void> offboarding_sweep(Connection&) {
  return {};
}

namespace {
std::mutex g_prune_mu;  // guards g_last_prune only
std::map<std::string, std::int64_t, std::less<>> g_last_prune;
}  // namespace

Result<void> prune_audit_log(Connection&, const std::string&) {
  return {};
}

void forget_audit_prune(const std::string& path) {
  std::lock_guard lock(g_prune_mu);
  g_last_prune.erase(path);
}

}  // namespace veko::db
