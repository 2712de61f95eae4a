/*
 * Reads and repairs the stored permission groups. ensure_super_admin_group restores the built-in
 * group and puts an account in it, keep_system_account checks afterwards that an administrator
 * remains, and load_group_rights turns the chosen support group into the rights of a session. All
 * work goes through the caller's connection, and no function here opens or commits a transaction.
 */
#include "auth/permission_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "auth/permissions.h"
#include "db/auth_services.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

constexpr std::string_view kSuperAdminName = "超級管理員";
constexpr std::string_view kSuperAdminDescription = "全部功能；權限不可取消";

// The group is found by its builtin mark, not its name, so renaming it does no harm. If it is gone
// while another group uses the standard name, the new one gets a suffix to keep the names apart.
Result<std::int64_t> super_admin_group(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto id,
                  conn.query_optional<std::int64_t>(
                      "SELECT id FROM auth_groups WHERE builtin='system' ORDER BY id LIMIT 1"));
  if (id) return *id;
  VEKO_TRY_ASSIGN(bool taken,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM auth_groups WHERE name=?1)",
                                         kSuperAdminName));
  std::string name =
      taken ? fmt::format("{}（復原）", kSuperAdminName) : std::string(kSuperAdminName);
  return db::insert_group(conn, name, kSuperAdminDescription, "system", {});
}

// The whole text must be a number that fits: "12" gives 12, "12a" stops early and gives nullopt,
// and so does an overflow.
std::optional<std::int64_t> parse_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::vector<std::string>> sorted_account_permissions(db::Connection& conn,
                                                            std::int64_t account_id) {
  VEKO_TRY_ASSIGN(auto set, db::account_permissions(conn, account_id));
  return std::vector<std::string>(set.begin(), set.end());
}

Result<void> ensure_super_admin_group(db::Connection& conn, std::int64_t account_id) {
  VEKO_TRY_ASSIGN(std::int64_t group, super_admin_group(conn));
  for (std::string_view p : kPermissionKeys)
    VEKO_TRY(conn.execute(
        "INSERT OR IGNORE INTO auth_group_permissions(group_id,permission) VALUES(?1,?2)", group,
        p));
  // A leftover denied item would narrow the group although it holds all permissions, so the repair
  // clears these too.
  VEKO_TRY(conn.execute("DELETE FROM auth_group_denied WHERE group_id=?1", group));
  VEKO_TRY(conn.execute("DELETE FROM auth_account_groups WHERE account_id=?1", account_id));
  VEKO_TRY(conn.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                        account_id, group));
  // Runs last because roles follow from the memberships and permissions written above.
  return db::recompute_account_roles(conn);
}

// The change has already been made when this counts, so on failure the caller must roll back.
Result<void> keep_system_account(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto count, db::count_account_administrators(conn));
  if (count == 0) return fail(std::string(kLastAdminRefusal));
  return {};
}

Result<std::vector<std::string>> group_permissions(db::Connection& conn, std::int64_t group_id) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT permission FROM auth_group_permissions WHERE group_id=?1"));
  st.bind_all(group_id);
  std::vector<std::string> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) { out.push_back(row.text(0)); }));
  return out;
}

// Starts with the viewer role and no permissions. An unset, unreadable or dangling group id
// returns just that as a success, not an error.
Result<GroupRights> load_group_rights(db::Connection& conn, std::string_view operator_name) {
  GroupRights r;
  r.username = fmt::format("廠商遠端協助：{}", operator_name);
  r.role = "viewer";
  r.group_name = std::string(kDeletedSupportGroup);
  VEKO_TRY_ASSIGN(auto setting, db::read_setting(conn, "support_group"));
  auto group = parse_id(setting);
  if (!group) return r;
  VEKO_TRY_ASSIGN(auto name, conn.query_optional<std::string>(
                                 "SELECT name FROM auth_groups WHERE id=?1", *group));
  if (!name) return r;
  r.group_name = *name;
  VEKO_TRY_ASSIGN(auto held, group_permissions(conn, *group));
  // Walking the fixed keys instead of the rows gives the fixed order and drops stored values that
  // are not known keys.
  for (std::string_view k : kPermissionKeys)
    if (contains(held, k)) r.permissions.emplace_back(k);
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT DISTINCT item FROM auth_group_denied WHERE group_id=?1 ORDER BY item"));
  st.bind_all(*group);
  VEKO_TRY(st.each_row([&](db::Statement& row) { r.denied.push_back(row.text(0)); }));
  if (contains(r.permissions, "system")) r.role = "admin";
  return r;
}

}  // namespace veko::auth
