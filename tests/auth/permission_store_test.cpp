/*
 * Tests the rules that keep an installation manageable: the built-in administrator group can be
 * repaired or made anew, and a change that would leave no usable administrator is refused. The
 * tests damage groups and memberships with direct SQL, call the store function on the same
 * connection and compare the tables. The guard does not prevent a change; it judges the state
 * after it, so it has to run inside the transaction that can still be rolled back.
 */
#include "auth/permission_store.h"

#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "db/auth_services.h"

namespace veko::auth {
namespace {

using test::AuthDb;
using test::kPassword;

class PermissionStore : public AuthDb {};

TEST_F(PermissionStore, SuperAdminGroupIsRepairedAndRecreated) {
  auto id = add_account("ann", add_group("plain", {"people"}));
  auto g = super_admin_group();
  ASSERT_TRUE(conn.execute(
      "DELETE FROM auth_group_permissions WHERE group_id=?1 AND permission='payroll'", g));
  ASSERT_TRUE(
      conn.execute("INSERT INTO auth_group_denied(group_id,item) VALUES(?1,'system.audit')", g));
  ASSERT_TRUE(ensure_super_admin_group(conn, id));
  // Eight is the full set of permissions, so the deleted "payroll" is back.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_group_permissions WHERE group_id=" + std::to_string(g)), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_group_denied WHERE group_id=" + std::to_string(g)), 0);
  // ann was in "plain" before. One membership, together with the administrator role checked next,
  // means that her old group was replaced and not added to.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_account_groups WHERE account_id=" + std::to_string(id)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts WHERE role='admin'"), 1);

  // Lost its mark, the name is still taken: the new group gets the recovery name.
  ASSERT_TRUE(conn.execute("UPDATE auth_groups SET builtin='' WHERE id=?1", g));
  ASSERT_TRUE(ensure_super_admin_group(conn, id));
  // Looked up by the builtin mark, because the old group still exists under the usual name.
  auto name = conn.query_value<std::string>("SELECT name FROM auth_groups WHERE builtin='system'");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "超級管理員（復原）");
}

TEST_F(PermissionStore, LastAdministratorGuard) {
  const std::string refusal = "至少要保留一位啟用中、具備「系統」權限的帳號；此變更未儲存";
  auto admin = add_account("root", super_admin_group());
  // Holds "system" but denies system.accounts. Its member "half" therefore does not count as an
  // administrator, which leaves root as the one that does.
  auto no_accounts = add_group("sys-no-accounts", {"system"}, {"system.accounts"});
  auto other = add_account("half", no_accounts);
  ASSERT_TRUE(keep_system_account(conn));

  struct Change {
    const char* what;
    std::string sql;
  } changes[] = {
      {"disable", "UPDATE auth_accounts SET enabled=0 WHERE id=" + std::to_string(admin)},
      {"demote", "DELETE FROM auth_account_groups WHERE account_id=" + std::to_string(admin)},
      {"deny accounts", "INSERT INTO auth_group_denied(group_id,item) VALUES(" +
                            std::to_string(super_admin_group()) + ",'system.accounts')"},
  };
  for (const auto& c : changes) {
    // Each change gets its own transaction. The guard sees the uncommitted change because it reads
    // through the same connection.
    auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute(c.sql)) << c.what;
    auto kept = keep_system_account(conn);
    ASSERT_FALSE(kept) << c.what
                       << ": the holder of a group denying system.accounts must not count";
    EXPECT_EQ(kept.error().message, refusal);
    // Rolled back before counting, so the query reads the restored state and the next change again
    // starts with root in place.
    tx->rollback();
    EXPECT_EQ(
        count(
            "SELECT COUNT(*) FROM auth_accounts a JOIN auth_account_groups g ON g.account_id=a.id "
            "WHERE a.enabled=1 AND a.id=" +
            std::to_string(admin)),
        1)
        << c.what << " left traces";
  }
  (void)other;
}

TEST_F(PermissionStore, AccountPermissionsComeBackSortedByText) {
  auto id = add_account("ann", add_group("mix", {"roveva", "attendance", "devices"}));
  auto p = sorted_account_permissions(conn, id);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"attendance", "devices", "roveva"}));
  // An account without groups gives an empty list, not an error.
  auto none = sorted_account_permissions(conn, add_account("bob"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts WHERE username='bob' AND role='viewer'"), 1);
}

}  // namespace
}  // namespace veko::auth
