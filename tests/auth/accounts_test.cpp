// The account helpers of the people pages.
#include "auth/accounts.h"

#include <gtest/gtest.h>

#include <set>

#include "auth_fixture.h"

namespace veko::auth {
namespace {

using test::AuthDb;

class AccountHelpers : public AuthDb {};

TEST_F(AccountHelpers, WhoMayEditWhichAccount) {
  auto root = add_account("root", super_admin_group());
  auto clerk = add_account("clerk", add_group("人員", {"people"}));
  auto plain = add_account("plain");
  auto boss = add_account("boss");
  link_person(boss, 5);
  ASSERT_TRUE(conn.execute("INSERT INTO hr_departments(name,manager_user_no) VALUES('Sales',5)"));
  // This account manages no department; the approval override alone has to protect it.
  auto overridden = add_account("ovr");
  ASSERT_TRUE(conn.execute("INSERT INTO approval_overrides(user_no,account_id) VALUES(9,?1)", overridden));

  Session people;
  people.id = clerk;
  people.permissions = {"people"};
  Session system;
  system.id = root;
  system.permissions = {"system"};
  // This session has no permissions at all, and the table shows it refused even for its own
  // account.
  Session nobody;
  nobody.id = plain;

  // Root, boss and the override account are each refused to the `people` editor for a different
  // reason: management rights, leading a department through linked person 5, and standing in as
  // approver. The `system` editor may change the clerk, who holds a permission.
  struct Case {
    const Session* editor;
    std::int64_t account;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {&system, clerk, ""},
      {&people, plain, ""},
      {&nobody, plain, "需要人員權限"},
      {&people, root, "這個帳號有管理權限，只有系統管理者能修改"},
      {&people, boss, "這個帳號是部門主管或簽核人，只有系統管理者能修改"},
      {&people, overridden, "這個帳號是部門主管或簽核人，只有系統管理者能修改"},
  };
  for (const auto& c : cases) {
    auto r = check_account_editable(conn, *c.editor, c.account);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.account << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.account;
      EXPECT_EQ(r.error().message, c.refusal) << c.account;
    }
  }
}

TEST_F(AccountHelpers, NamesPeopleAndInitialPasswords) {
  auto ann = add_account("Ann");
  EXPECT_TRUE(*username_taken(conn, "ANN", std::nullopt));
  // Names are compared without regard to case, so the account's own id has to be left out of the
  // search, or saving an unchanged name would be refused.
  EXPECT_FALSE(*username_taken(conn, "ann", ann)) << "one's own name is not taken";
  EXPECT_FALSE(*username_taken(conn, "bob", std::nullopt));

  link_person(ann, 3);
  EXPECT_EQ(*person_employment_status(conn, 3), "active");
  EXPECT_EQ(person_employment_status(conn, 4).error().message, "找不到這位人員，請重新整理");
  auto logins = person_login_accounts(conn, 3);
  ASSERT_EQ(logins->size(), 1u);
  EXPECT_EQ((*logins)[0].username, "Ann");

  // Fifty draws must all differ, have 14 characters and contain none of the easily confused I, O,
  // l, 0 and 1. A set drops duplicates, so its final size proves there were none.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto p = random_initial_password();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size(), 14u);
    EXPECT_EQ(p->find_first_of("IOl01"), std::string::npos) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace veko::auth
