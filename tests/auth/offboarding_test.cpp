/*
 * Drives db::offboarding_sweep, which brings three things in line with a person's employment
 * status: the status itself once a leaving date has come, the person's row in user_roveva, and the
 * linked login with its sessions and push subscriptions. Each test links accounts to people, sets
 * status and end date by hand, runs the sweep and reads the tables back. Repeated sweeps on the
 * same database show what is undone, what is taken again and what is left alone.
 */
#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "db/auth_services.h"

namespace veko::auth {
namespace {

using test::AuthDb;

class Offboarding : public AuthDb {
 protected:
  // The user's row must exist already, through link_person or an INSERT: an UPDATE that matches
  // nothing also succeeds, and the assertion would not notice.
  void set_person(int user_no, const std::string& status, const std::string& end) {
    ASSERT_TRUE(
        conn.execute("UPDATE users SET employment_status=?2,employment_end=?3 WHERE user_no=?1",
                     user_no, status, end));
  }
};

TEST_F(Offboarding, LeavingDateThatHasComeRetiresThePersonAndTheirLogin) {
  // 2027-01-01 00:00 UTC is 08:00 local: "2027-01-01" has come, "2027-01-02" has not.
  auto root = add_account("root", super_admin_group());
  // ann and bob get separate groups with the same permission; they differ in their leaving dates,
  // one day apart.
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
  // The expiry of 9e9 seconds lies far beyond the held clock, which stands near 1.8e9. The session
  // is therefore still valid, and its absence later is the sweep's doing.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO auth_sessions(token_hash,account_id,csrf,expires_at) VALUES(x'01',?1,'c',9e9)",
      ann));

  ASSERT_TRUE(db::offboarding_sweep(conn));
  // User 1, moved by the sweep, and user 3, set inactive above. User 2 is still leave_pending.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE employment_status='inactive'"), 2);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM employment_history WHERE user_no=1 AND new_status='inactive' "
            "AND changed_by='系統（離職日期到期）'"),
      1);
  // Users 1 and 3: the person linked to root loses the mode too, although the login of root is
  // kept.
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
  // The account's link holds the old person_id. A second person_identity row under number 1 is
  // another person, so "active" on that number says nothing about ann.
  ASSERT_TRUE(conn.execute("UPDATE person_identity SET retired_at='2027-01-01' WHERE user_no=1"));
  ASSERT_TRUE(conn.execute("INSERT INTO person_identity(user_no,created_at) VALUES(1,'')"));
  set_person(1, "active", "");
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='ann'"), 0);
}

TEST_F(Offboarding, EmptyEndDateNeverTriggersAndHandSetAccessIsTakenAgain) {
  add_account("root", super_admin_group());
  auto ann = add_account("ann", add_group("att", {"attendance"}));
  link_person(ann, 1);
  // User 2 has no account at all, which shows that the mode is taken from the person and does not
  // depend on a login.
  ASSERT_TRUE(conn.execute("INSERT INTO users(user_no,name) VALUES(2,'q')"));
  ASSERT_TRUE(conn.execute("INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(1,2,1,1),(2,3,1,1)"));
  set_person(1, "leave_pending", "");
  set_person(2, "inactive", "");
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT employment_status='leave_pending' FROM users WHERE user_no=1"), 1);
  // User 2 became inactive by a direct UPDATE and user 1 did not change, so the sweep made no
  // status change to record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM employment_history"), 0);
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=2"), 0);
  // Set back by hand: the next sweep takes it again.
  ASSERT_TRUE(conn.execute("UPDATE user_roveva SET mode=1 WHERE user_no=2"));
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=2"), 0);
  // User 1 is leave_pending without an end date and so keeps mode 2 through both sweeps.
  EXPECT_EQ(count("SELECT mode FROM user_roveva WHERE user_no=1"), 2);
}

TEST_F(Offboarding, DisableEndsPushSubscriptionsAndAHandEnableDoesNotLast) {
  add_account("root", super_admin_group());
  auto ann = add_account("ann", add_group("att", {"attendance"}));
  link_person(ann, 1);
  // Creates the table if the schema does not have it yet, so the INSERT below works either way.
  ASSERT_TRUE(conn.exec_script(
      "CREATE TABLE IF NOT EXISTS auth_push_subscriptions(id INTEGER PRIMARY KEY, account_id INTEGER, "
      "endpoint TEXT, p256dh TEXT, auth TEXT);"));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO auth_push_subscriptions(account_id,endpoint,p256dh,auth) VALUES(?1,'e','p','a')", ann));
  set_person(1, "inactive", "");
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_push_subscriptions"), 0);
  // This reason marks a login the sweep itself disabled. It is what separates such a login, which
  // may come back with the person, from one an administrator turned off.
  EXPECT_EQ(count("SELECT disabled_reason='offboarding' FROM auth_accounts WHERE username='ann'"), 1);
  // Enabled by hand while the person is still gone (the reason cleared, as an
  // account save does): the next sweep disables it again.
  ASSERT_TRUE(conn.execute("UPDATE auth_accounts SET enabled=1,disabled_reason=NULL WHERE id=?1", ann));
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='ann'"), 0);
  // Back at work, but the administrator disabled it meanwhile (reason cleared):
  // it stays off.
  ASSERT_TRUE(conn.execute("UPDATE auth_accounts SET disabled_reason=NULL WHERE id=?1", ann));
  set_person(1, "active", "");
  ASSERT_TRUE(db::offboarding_sweep(conn));
  EXPECT_EQ(count("SELECT enabled FROM auth_accounts WHERE username='ann'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_push_subscriptions"), 0);
}

}  // namespace
}  // namespace veko::auth
