#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "db/auth_services.h"

namespace veko::auth {
namespace {

using test::AuthDb;

class Offboarding : public AuthDb {
 protected:
  void set_person(int user_no, const std::string& status, const std::string& end) {
    ASSERT_TRUE(
        conn.execute("UPDATE users SET employment_status=?2,employment_end=?3 WHERE user_no=?1",
                     user_no, status, end));
  }
};

TEST_F(Offboarding, LeavingDateThatHasComeRetiresThePersonAndTheirLogin) {
  // 2027-01-01 00:00 UTC is 08:00 local: "2027-01-01" has come, "2027-01-02" has not.
  auto root = add_account("root", super_admin_group());
  auto ann = add_account("ann", add_group("att", {"attendance"}));
  auto bob = add_account("bob", add_group("att2", {"attendance"}));
  link_person(ann, 1);
  link_person(bob, 2);
  link_person(root, 3);
  ASSERT_TRUE(conn.execute(
      "INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(1,2,1,1),(2,2,1,1),(3,2,1,1)"));
  set_person(1, "leave_pending", "2027-01-01");
  set_person(2, "leave_pending", "2027-01-02");
  set_person(3, "inactive", "");
  ASSERT_TRUE(conn.execute(
      "INSERT INTO auth_sessions(token_hash,account_id,csrf,expires_at) VALUES(x'01',?1,'c',9e9)",
      ann));

  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE employment_status='inactive'"), 2);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM employment_history WHERE user_no=1 AND new_status='inactive' "
            "AND changed_by='系統（離職日期到期）'"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_roveva WHERE mode=0"), 2);
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='ann'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), 0);
  // The only administrator stays, with no row about it.
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='root'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='account_offboarding_disable'"), 1);

  // Back at work: the sweep brings the login back.
  set_person(1, "active", "");
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='ann'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='account_offboarding_enable' AND "
                  "target='ann'"),
            1);
  (void)bob;
}

TEST_F(Offboarding, ReusedUserNumberDoesNotBringTheOldLoginBack) {
  add_account("root", super_admin_group());
  auto ann = add_account("ann", add_group("att", {"attendance"}));
  link_person(ann, 1);
  set_person(1, "inactive", "");
  ASSERT_TRUE(db::offboarding_sweep(conn));
  ASSERT_TRUE(conn.execute("UPDATE person_identity SET retired_at='2027-01-01' WHERE user_no=1"));
  ASSERT_TRUE(conn.execute("INSERT INTO person_identity(user_no,created_at) VALUES(1,'')"));
  set_person(1, "active", "");
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='ann'"), 0);
}

}  // namespace
}  // namespace veko::auth
