// Marker-guarded moves of the former per-account permissions into permission
// groups, and the later reshaping of the built-in groups.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "db/auth_services.h"
#include "db/builtin_groups.h"
#include "db/migrations.h"
#include "db/migrations_internal.h"
#include "db/schema.h"

namespace veko::db {

// The order matters: former_permissions() takes entry 0, the 'system' group, as the full set for
// an admin without stored permissions. The first field is the stable key that later steps look up
// with group_by_builtin(); name and description are display text, and the name can differ in the
// database.
const std::array<BuiltinGroup, 3>& builtin_permission_groups() {
  static const std::array<BuiltinGroup, 3> groups = {{
      {"system",
       "超級管理員",
       "全部功能；權限不可取消",
       {"system", "people", "attendance", "roveva", "payroll", "devices", "remote", "members"}},
      {"roveva", "門禁管理員", "門禁全部功能與人員", {"roveva", "remote", "devices", "people"}},
      {"hr",
       "人事主管",
       "人員、考勤、薪資；審核請假、加班、補登",
       {"people", "attendance", "payroll"}},
  }};
  return groups;
}

// Kept out of builtin_permission_groups() because its life differs: add_devices_and_installer()
// inserts it, and reset_builtin_groups() later deletes it or turns it into an ordinary group
// instead of restoring its permissions.
const BuiltinGroup& installer_group() {
  static const BuiltinGroup group{"installer",
                                  "裝機商",
                                  "卡機與門設定、控制器參數；可看人員以便協助",
                                  {"devices", "roveva", "people", "remote"}};
  return group;
}

namespace steps {
namespace {

using PermissionSet = std::set<std::string>;

// Sets make the comparison of permissions independent of their order in the list or table.
PermissionSet as_set(const std::vector<std::string>& v) {
  return PermissionSet(v.begin(), v.end());
}

Result<bool> group_name_taken(Connection& conn, std::string_view name) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM auth_groups WHERE name=?1)", name);
}

// "自訂：{name}", or "自訂：{name}（{id}）" when the first is taken.
Result<std::int64_t> insert_custom_group(Connection& conn, std::string_view username,
                                         std::int64_t account_id, std::string_view description,
                                         const PermissionSet& permissions) {
  std::string name = fmt::format("自訂：{}", username);
  VEKO_TRY_ASSIGN(bool taken, group_name_taken(conn, name));
  if (taken) name = fmt::format("自訂：{}（{}）", username, account_id);
  // The empty fourth argument is the builtin key. It marks the group as an ordinary one, so the
  // steps that search by a built-in key pass it over.
  return insert_group(conn, name, description, "", {permissions.begin(), permissions.end()});
}

// OR IGNORE lets the call stand for "is a member afterwards": merge_multiple_memberships() uses it
// for a group that the account may already be in.
Result<void> join_group(Connection& conn, std::int64_t account_id, std::int64_t group_id) {
  VEKO_TRY(
      conn.execute("INSERT OR IGNORE INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                   account_id, group_id));
  return {};
}

// Gives the listed permissions to accounts whose stored role is 'admin'. The rows go into the
// former per-account table, where former_permissions() reads them when the groups are built, so
// these grants must come before groups_from_account_permissions(). Each call needs a marker of its
// own, or the second grant would count as done after the first.
Result<void> grant_admins(Connection& conn, std::string_view marker,
                          std::vector<std::string_view> permissions) {
  return run_pending_migration(conn, marker, [&]() -> Result<void> {
    for (auto p : permissions) {
      VEKO_TRY(
          conn.execute("INSERT OR IGNORE INTO auth_account_permissions(account_id,permission) "
                       "SELECT id,?1 FROM auth_accounts WHERE role='admin'",
                       p));
    }
    return {};
  });
}

// The door-access word is 'roveva'; rows written under the former word move over.
Result<void> group_permission_list(Connection& conn) {
  // The stored CREATE text serves as the marker here. Both words are searched with their quotes,
  // so only a definition that lists them as string values counts as current.
  VEKO_TRY_ASSIGN(auto sql, table_create_sql(conn, "auth_group_permissions"));
  if (sql && sql->find("'members'") != std::string::npos &&
      sql->find("'roveva'") != std::string::npos)
    return {};
  // SQLite cannot edit the word list inside an existing table definition, so the rows pass through
  // a new table that then takes the old name. The first DROP clears a leftover of that name. OR
  // IGNORE is needed because a group holding both 'access' and 'roveva' yields the same pair twice
  // after the CASE.
  return conn.exec_script(fmt::format(
      "DROP TABLE IF EXISTS auth_group_permissions_new; CREATE TABLE "
      "auth_group_permissions_new({}); "
      "INSERT OR IGNORE INTO auth_group_permissions_new(group_id,permission) SELECT group_id, "
      "CASE permission WHEN 'access' THEN 'roveva' ELSE permission END FROM "
      "auth_group_permissions; "
      "DROP TABLE auth_group_permissions; ALTER TABLE auth_group_permissions_new RENAME TO "
      "auth_group_permissions;",
      schema::kGroupPermissionsColumns));
}

// Returns an empty optional when no group carries the key; if several do, the lowest id wins, so
// repeated calls agree.
Result<std::optional<std::int64_t>> group_by_builtin(Connection& conn, std::string_view builtin) {
  return conn.query_optional<std::int64_t>(
      "SELECT id FROM auth_groups WHERE builtin=?1 ORDER BY id LIMIT 1", builtin);
}

// An account as it stood before the move. The two flags serve only to recognise viewers that get
// no group.
struct FormerAccount {
  std::int64_t id;
  std::string username, role;
  bool has_person, has_team;
};

// Collects all rows before returning, so the caller can write to the group tables without a read
// still open. The order by id fixes the order in which custom groups are created.
Result<std::vector<FormerAccount>> former_accounts(Connection& conn) {
  VEKO_TRY_ASSIGN(
      auto st, conn.prepare("SELECT a.id,a.username,a.role,"
                            "EXISTS(SELECT 1 FROM auth_account_people p WHERE p.account_id=a.id),"
                            "EXISTS(SELECT 1 FROM auth_account_team t WHERE t.account_id=a.id) "
                            "FROM auth_accounts a ORDER BY a.id"));
  std::vector<FormerAccount> out;
  VEKO_TRY(st.each_row([&](Statement& r) {
    out.push_back({r.int64(0), r.text(1), r.text(2), r.get<bool>(3), r.get<bool>(4)});
  }));
  return out;
}

// Translates the former word 'access' while reading, and the set folds it together with an
// existing 'roveva'. An empty result tells the caller to leave the account without a group.
Result<PermissionSet> former_permissions(Connection& conn, const FormerAccount& account) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT CASE permission WHEN 'access' THEN 'roveva' ELSE permission END "
                   "FROM auth_account_permissions WHERE account_id=?1"));
  st.bind_all(account.id);
  PermissionSet out;
  VEKO_TRY(st.each_row([&](Statement& r) { out.insert(r.text(0)); }));
  // An admin without a single stored permission counts as having the full 'system' list, and so
  // matches that group exactly in the caller.
  if (out.empty() && account.role == "admin")
    out = as_set(builtin_permission_groups()[0].permissions);
  return out;
}

// Turns each account's own permissions into one group membership: a built-in group if the sets are
// equal, otherwise a custom group made for that account. It relies on group_permission_list()
// having run, since the groups inserted here use the current permission words.
Result<void> groups_from_account_permissions(Connection& conn) {
  return run_pending_migration(conn, "auth_groups_v1", [&]() -> Result<void> {
    for (const auto& g : builtin_permission_groups()) {
      // A group that already has this name is left alone and the built-in one is not created. The
      // lookup by key below then finds nothing, and matching accounts get a custom group instead.
      VEKO_TRY_ASSIGN(bool taken, group_name_taken(conn, g.name));
      if (!taken) VEKO_TRY(insert_group(conn, g.name, g.description, g.builtin, g.permissions));
    }
    VEKO_TRY_ASSIGN(auto accounts, former_accounts(conn));
    for (const auto& a : accounts) {
      // A viewer tied to a person or a team gets no group, whatever permissions it had stored.
      if (a.role == "viewer" && (a.has_person || a.has_team)) continue;
      VEKO_TRY_ASSIGN(auto perms, former_permissions(conn, a));
      if (perms.empty()) continue;
      std::optional<std::int64_t> group;
      for (const auto& g : builtin_permission_groups()) {
        // Only full equality counts. {people, attendance, payroll} joins 'hr'; the same set plus
        // 'devices' matches no built-in group and leads to a custom one.
        if (as_set(g.permissions) != perms) continue;
        VEKO_TRY_ASSIGN(group, group_by_builtin(conn, g.builtin));
        break;
      }
      // Reached both when no set matched and when one matched but its built-in group does not
      // exist in the database.
      if (!group) {
        VEKO_TRY_ASSIGN(group,
                        insert_custom_group(conn, a.username, a.id, "由舊版帳號權限轉入", perms));
      }
      VEKO_TRY(join_group(conn, a.id, *group));
    }
    // Comes after the loop so that it sees the finished memberships.
    VEKO_TRY(recompute_account_roles(conn));
    return {};
  });
}

Result<void> retire_employee_manager_groups(Connection& conn) {
  return run_pending_migration(conn, "auth_groups_v2", [&]() -> Result<void> {
    // The order of the three statements decides what survives. The UPDATE first clears the key of
    // those groups that have permissions, which puts them and their members out of reach of the
    // DELETEs. What still carries the key grants nothing, so its memberships go first and then the
    // group itself.
    VEKO_TRY(conn.exec_script(
        "UPDATE auth_groups SET builtin='' WHERE builtin IN ('employee','manager') "
        "AND EXISTS(SELECT 1 FROM auth_group_permissions p WHERE p.group_id=auth_groups.id);"
        "DELETE FROM auth_account_groups WHERE group_id IN (SELECT id FROM auth_groups WHERE "
        "builtin IN "
        "('employee','manager'));"
        "DELETE FROM auth_groups WHERE builtin IN ('employee','manager');"));
    VEKO_TRY(recompute_account_roles(conn));
    return {};
  });
}

Result<void> add_devices_and_installer(Connection& conn) {
  return run_pending_migration(conn, "auth_devices_v1", [&]() -> Result<void> {
    // Groups that could already work with 'roveva' also receive 'devices'; OR IGNORE passes over
    // those that have it.
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO auth_group_permissions(group_id,permission) "
        "SELECT group_id,'devices' FROM auth_group_permissions WHERE permission='roveva'"));
    const BuiltinGroup& installer = installer_group();
    // Either a group of the same name or one with the 'installer' key blocks the insert, so a
    // custom group that happens to use the name is not doubled.
    VEKO_TRY_ASSIGN(bool exists,
                    conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM auth_groups WHERE name=?1 "
                                           "OR builtin='installer')",
                                           installer.name));
    if (!exists)
      VEKO_TRY(insert_group(conn, installer.name, installer.description, installer.builtin,
                            installer.permissions));
    return {};
  });
}

Result<void> add_remote(Connection& conn) {
  return run_pending_migration(conn, "auth_remote_v1", [&]() -> Result<void> {
    // The installer group that the previous step may just have inserted already lists 'remote'
    // beside 'roveva'; OR IGNORE absorbs that pair.
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO auth_group_permissions(group_id,permission) "
        "SELECT group_id,'remote' FROM auth_group_permissions WHERE permission='roveva'"));
    return {};
  });
}

// Brings the built-in groups back to the lists in builtin_permission_groups() and dissolves the
// installer group. It has no marker itself and would discard changed permissions on every call, so
// it must stay inside the marker of reshape_groups().
Result<void> reset_builtin_groups(Connection& conn) {
  // The rename is skipped if another group already holds the new name.
  VEKO_TRY(conn.execute(
      "UPDATE auth_groups SET name='超級管理員' WHERE builtin='system' AND name='系統管理員' "
      "AND NOT EXISTS(SELECT 1 FROM auth_groups WHERE name='超級管理員')"));
  for (const auto& g : builtin_permission_groups()) {
    VEKO_TRY_ASSIGN(auto id, group_by_builtin(conn, g.builtin));
    // A built-in group that is absent is not created again.
    if (!id) continue;
    VEKO_TRY(conn.execute("UPDATE auth_groups SET description=?1 WHERE id=?2", g.description, *id));
    // Clearing first removes permissions outside the list and lets the plain INSERT below run
    // without meeting old rows. The denied entries go too, so the group ends with exactly its
    // list.
    VEKO_TRY(conn.execute("DELETE FROM auth_group_permissions WHERE group_id=?1", *id));
    VEKO_TRY(conn.execute("DELETE FROM auth_group_denied WHERE group_id=?1", *id));
    for (const auto& p : g.permissions)
      VEKO_TRY(conn.execute("INSERT INTO auth_group_permissions(group_id,permission) VALUES(?1,?2)",
                            *id, p));
  }
  VEKO_TRY_ASSIGN(auto installer, group_by_builtin(conn, "installer"));
  if (!installer) return {};
  VEKO_TRY_ASSIGN(
      bool members,
      conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM auth_account_groups WHERE group_id=?1)",
                             *installer));
  // With members, the group only loses its key and lives on as an ordinary group with its
  // permissions. Without members it is deleted, permission rows before the group they refer to.
  if (members) {
    VEKO_TRY(conn.execute("UPDATE auth_groups SET builtin='' WHERE id=?1", *installer));
  } else {
    VEKO_TRY(conn.execute("DELETE FROM auth_group_permissions WHERE group_id=?1", *installer));
    VEKO_TRY(conn.execute("DELETE FROM auth_groups WHERE id=?1", *installer));
  }
  return {};
}

// Leaves every account that had several groups with exactly one. The accounts are gathered first
// because the loop changes the very table their count is taken from.
Result<void> merge_multiple_memberships(Connection& conn) {
  struct Multi {
    std::int64_t id;
    std::string username;
  };
  std::vector<Multi> accounts;
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT a.id,a.username FROM auth_accounts a WHERE "
                   "(SELECT COUNT(*) FROM auth_account_groups g WHERE g.account_id=a.id)>1 "
                   "ORDER BY a.id"));
  VEKO_TRY(st.each_row([&](Statement& r) { accounts.push_back({r.int64(0), r.text(1)}); }));
  for (const auto& a : accounts) {
    VEKO_TRY_ASSIGN(auto system,
                    conn.query_optional<std::int64_t>(
                        "SELECT g.group_id FROM auth_account_groups g JOIN auth_groups x ON "
                        "x.id=g.group_id WHERE g.account_id=?1 AND x.builtin='system' LIMIT 1",
                        a.id));
    std::int64_t keep = 0;
    // Membership of the 'system' group outranks the others, so no custom group is made for such an
    // account.
    if (system) {
      keep = *system;
    } else {
      // Must be read while the old memberships still stand; the DELETE below removes them.
      VEKO_TRY_ASSIGN(auto perms, account_permissions(conn, a.id));
      VEKO_TRY_ASSIGN(keep, insert_custom_group(conn, a.username, a.id, "由多個群組合併", perms));
    }
    VEKO_TRY(conn.execute("DELETE FROM auth_account_groups WHERE account_id=?1 AND group_id<>?2",
                          a.id, keep));
    // Adds the new custom group; for a kept 'system' group the row is already there and nothing
    // changes.
    VEKO_TRY(join_group(conn, a.id, keep));
  }
  return {};
}

// The reset comes first so that the merge works from the restored permission lists, and the roles
// are recomputed from the final memberships.
Result<void> reshape_groups(Connection& conn) {
  return run_pending_migration(conn, "auth_groups_v3", [&]() -> Result<void> {
    VEKO_TRY(reset_builtin_groups(conn));
    VEKO_TRY(merge_multiple_memberships(conn));
    VEKO_TRY(recompute_account_roles(conn));
    return {};
  });
}

Result<void> access_log_seq_column(Connection& conn) {
  VEKO_TRY_ASSIGN(bool run, claim_applied_marker(conn, "roveva_log_seq_v1"));
  if (!run) return {};
  // The added commas make the search match whole names: 'time,door' becomes 'seq,time,door',
  // 'time,seq' stays as it is, and 'seqno,time' still gets the prefix. An empty value stays empty.
  VEKO_TRY(conn.execute(
      "UPDATE auth_account_prefs SET value='seq,'||value WHERE key='roveva_log_columns' "
      "AND value<>'' AND instr(','||value||',', ',seq,')=0"));
  return {};
}

}  // namespace

// The order is binding. The admin grants must exist before accounts are turned into groups, the
// word list must accept 'roveva' before groups using it are inserted, and reshape_groups() comes
// after the steps that create the groups it resets, merges or dissolves.
Result<void> permission_groups(Connection& conn) {
  VEKO_TRY(grant_admins(conn, "auth_permissions_compat_v1",
                        {"system", "people", "attendance", "roveva"}));
  VEKO_TRY(grant_admins(conn, "auth_admin_payroll_default_v1", {"payroll"}));
  VEKO_TRY(group_permission_list(conn));
  VEKO_TRY(groups_from_account_permissions(conn));
  VEKO_TRY(retire_employee_manager_groups(conn));
  VEKO_TRY(add_devices_and_installer(conn));
  VEKO_TRY(add_remote(conn));
  VEKO_TRY(reshape_groups(conn));
  return access_log_seq_column(conn);
}

}  // namespace steps
}  // namespace veko::db
