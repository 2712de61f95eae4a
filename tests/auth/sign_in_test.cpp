/*
 * Signing in, creating the first administrator and changing a password run here against one
 * database with a fake clock. Failures are counted in auth_limits under "user:" plus the name and
 * "ip:" plus the address, and outcomes go to auth_audit, so the tests read both tables to see
 * which refusals leave a trace. Five failures block a principal for 600 seconds, and moving the
 * clock stands in for waiting. A password change uses the same name counter as a sign-in and
 * replaces the account's sessions with a new one.
 */
#include "auth/sign_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/password.h"
#include "db/open.h"

#include "auth_fixture.h"

namespace veko::auth {
namespace {

using test::AuthDb;
using test::kPassword;
using namespace std::chrono_literals;

class SignIn : public AuthDb {
 protected:
  Result<NewSession> try_login(const std::string& name, const std::string& password,
                               const std::string& client = "127.0.0.1") {
    return login(conn, name, password, client);
  }
  // A success becomes "<ok>", so a test that expects a refusal fails with readable text instead of
  // reading an error that is not there.
  std::string error_of(const Result<NewSession>& r) {
    return r ? std::string("<ok>") : r.error().message;
  }
};

TEST_F(SignIn, FiveFailuresBlockTheNameForTenMinutes) {
  add_account("admin", super_admin_group());
  // The failures come from five addresses, so each address has one failure and the name alone
  // reaches five. The blocked tries then use two new addresses, which shows that the block follows
  // the name.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(error_of(try_login("admin", "wrong password!", "10.0.0." + std::to_string(i))),
              "帳號或密碼錯誤");
  // Names match without case, so another spelling has no fresh tries.
  EXPECT_EQ(error_of(try_login("aDmin", kPassword, "10.0.1.1")),
            "嘗試次數過多，請於 10 分鐘後再試");
  EXPECT_EQ(error_of(try_login("admin", kPassword, "10.0.1.2")),
            "嘗試次數過多，請於 10 分鐘後再試");
  // A refused blocked attempt changes nothing and writes no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='login'"), 5);
  fake.advance(600s);
  // This address had one failure of its own, so the success has two rows to clear.
  EXPECT_TRUE(try_login("Admin", kPassword, "10.0.0.1"));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_limits WHERE principal IN ('user:admin','ip:10.0.0.1')"), 0)
      << "success clears the name and the address";
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_limits"), 4);
}

TEST_F(SignIn, FailuresOutsideTheWindowStartAgain) {
  add_account("ann", super_admin_group());
  // Four failures stop one short of the block.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(try_login("ann", "wrong password!"));
  fake.advance(301s);
  EXPECT_EQ(error_of(try_login("ann", "wrong password!")), "帳號或密碼錯誤");
  // The fifth failure falls outside the window of the first four, so it counts as 1 and not 5, and
  // the right password still works.
  EXPECT_EQ(count("SELECT failures FROM auth_limits WHERE principal='user:ann'"), 1);
  EXPECT_TRUE(try_login("ann", kPassword));
}

TEST_F(SignIn, TheAddressIsCountedToo) {
  add_account("ann", super_admin_group());
  // Five names with one failure each leave the address as the counter that reaches five. Names
  // without an account are counted too, or these tries would not block ann from 10.9.9.9.
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(try_login("nobody" + std::to_string(i), "wrong password!", "10.9.9.9"));
  EXPECT_EQ(error_of(try_login("ann", kPassword, "10.9.9.9")), "嘗試次數過多，請於 10 分鐘後再試");
  EXPECT_TRUE(try_login("ann", kPassword, "10.9.9.8"));
}

TEST_F(SignIn, RefusalsThatCountAndOnesThatDoNot) {
  auto id = add_account("ann", super_admin_group());
  // The limits are 80 characters for a name and 128 bytes for a password, so 81 and 129 are each
  // one too many. The answer is the same as for a wrong password, but neither a counter nor an
  // audit row is written.
  EXPECT_EQ(error_of(try_login(std::string(81, 'a'), kPassword)), "帳號或密碼錯誤");
  EXPECT_EQ(error_of(try_login("ann", std::string(129, 'a'))), "帳號或密碼錯誤");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_limits"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), 0);

  ASSERT_TRUE(conn.execute("UPDATE auth_accounts SET enabled=0 WHERE id=?1", id));
  // The password is right but the account is disabled. The text does not give that away, and the
  // try counts as a failure and is recorded without an actor.
  EXPECT_EQ(error_of(try_login("ann", kPassword)), "帳號或密碼錯誤");
  EXPECT_EQ(count("SELECT failures FROM auth_limits WHERE principal='user:ann'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='login' AND outcome='denied' AND "
                  "actor_id IS NULL "
                  "AND target='ann'"),
            1);
}

TEST_F(SignIn, SuccessfulLoginIsRecordedAndCarriesTheChangeFlag) {
  auto id = add_account("ann", super_admin_group());
  ASSERT_TRUE(conn.execute("UPDATE auth_accounts SET must_change_password=1 WHERE id=?1", id));
  // The blanks around the name are trimmed before the lookup, and the audit row carries the
  // trimmed name. A pending password change does not stop the sign-in; it is passed on in the
  // session.
  auto s = try_login("  ann ", kPassword);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_TRUE(s->session.must_change_password);
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM auth_audit WHERE action='login' AND outcome='ok' AND target='ann' "
          "AND actor_id=" +
          std::to_string(id)),
      1);
  // The exact time can be checked because it comes from the fixture's clock.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts WHERE last_login_at='2027-01-01 00:00:00'"),
            1);
}

TEST_F(SignIn, FirstAdministratorOnce) {
  // No email is given, so the login name, which has the form of one, is stored as the email as
  // well. Blanks around it are removed first.
  auto first = create_first_admin(conn, " boss@example.tw ", "a long enough pw", "");
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->session.role, "admin");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts WHERE username='boss@example.tw' "
                  "AND email='boss@example.tw' AND role='admin'"),
            1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_account_groups g JOIN auth_groups a ON a.id=g.group_id "
            "WHERE a.builtin='system'"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='setup' AND outcome='ok'"), 1);
  // The input is valid, so the refusal comes from the administrator that already exists.
  auto second = create_first_admin(conn, "other", "a long enough pw", "");
  EXPECT_EQ(error_of(second), "管理者已建立，請登入");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts"), 1);
}

TEST_F(SignIn, FirstAdministratorInputChecks) {
  // Each call has one bad input and good values for the rest, so the message shows which check
  // refused it. The blank inside "bo ss" counts because only the outer blanks are trimmed, and
  // "short" has 5 of the 12 characters needed.
  EXPECT_EQ(error_of(create_first_admin(conn, "boss", "a long enough pw", "not-mail")),
            "Email 格式不正確");
  EXPECT_EQ(error_of(create_first_admin(conn, "bo ss", "a long enough pw", "")),
            "登入帳號須為 1～80 個英數字，可含 . _ - @ +（例如 Email 或員工編號）");
  EXPECT_EQ(error_of(create_first_admin(conn, "boss", "short", "")),
            "登入密碼至少 12 個字元，最多 128 bytes");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts"), 0);
}

TEST_F(SignIn, PasswordChangeEndsEveryOtherSession) {
  auto id = add_account("ann", super_admin_group());
  auto here = try_login("ann", kPassword);
  auto there = try_login("ann", kPassword);
  ASSERT_TRUE(here && there);
  // One wrong current password is refused without ending any session, and it stays below the
  // limit, so the real change can follow.
  EXPECT_EQ(error_of(change_password(conn, here->session, "not my password", "new password 12")),
            "目前密碼不正確");
  auto changed = change_password(conn, here->session, kPassword, "new password 12");
  ASSERT_TRUE(changed) << error_of(changed);
  EXPECT_NE(changed->session.csrf, here->session.csrf);
  EXPECT_NE(changed->cookie, here->cookie);
  // One row means that the caller's own old session is gone as well as the other one, leaving the
  // session made by the change. The count has to come before the sign-in below, which adds another
  // row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions WHERE account_id=" + std::to_string(id)), 1);
  // The lookup itself succeeds and the optional inside it is empty.
  auto old_cookie = load_session(conn, cookie_of(there->cookie), false);
  ASSERT_TRUE(old_cookie);
  EXPECT_FALSE(*old_cookie);
  auto new_cookie = load_session(conn, cookie_of(changed->cookie), false);
  ASSERT_TRUE(new_cookie && *new_cookie);
  EXPECT_FALSE(try_login("ann", kPassword));
  EXPECT_TRUE(try_login("ann", "new password 12"));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_audit WHERE action='password_change' AND target='ann' AND outcome='ok'"),
      1);
}

// Fault: wrong current passwords on a password change were unlimited and left no trace.
TEST_F(SignIn, WrongCurrentPasswordsCountAgainstTheSignInLimit) {
  add_account("ann", super_admin_group());
  auto here = try_login("ann", kPassword);
  ASSERT_TRUE(here);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(error_of(change_password(conn, here->session, "not my password", "new password 12")),
              "目前密碼不正確");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='password_change' AND target='ann' AND "
                  "outcome='denied'"),
            5);
  // The account is blocked for the change and for signing in alike.
  EXPECT_EQ(error_of(change_password(conn, here->session, kPassword, "new password 12")),
            "嘗試次數過多，請於 10 分鐘後再試");
  // The address is new and has no failures, so this refusal comes from the name counter that the
  // password changes filled.
  EXPECT_EQ(error_of(try_login("ann", kPassword, "10.0.0.9")), "嘗試次數過多，請於 10 分鐘後再試");
  fake.advance(600s);
  // The session from the start is still valid, since 600 seconds is well within its eight hours.
  // The successful change then clears the name's counter.
  EXPECT_TRUE(change_password(conn, here->session, kPassword, "new password 12"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_limits WHERE principal='user:ann'"), 0);
}

// Fault: the current password was verified inside BEGIN IMMEDIATE, so each wrong attempt
// held the write lock for a whole Argon2 run and collector writes timed out.
TEST_F(SignIn, PasswordCheckRunsOutsideTheWriteLock) {
  add_account("ann", super_admin_group());
  auto here = try_login("ann", kPassword);
  ASSERT_TRUE(here);
  // A second connection to the same file is needed because SQLite's write lock is held by one
  // connection against the others.
  auto other = db::open_database(path);
  ASSERT_TRUE(other);
  // Without a wait the BEGIN fails at once when the lock is taken. With a timeout it could succeed
  // after the lock was released and hide the very thing being measured.
  ASSERT_EQ(sqlite3_busy_timeout(other->raw(), 0), SQLITE_OK);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    auto c = db::open_database(path);
    ASSERT_TRUE(c);
    // Three wrong tries stay below the limit of five, so none of them is turned away by the block.
    for (int i = 0; i < 3; ++i) (void)change_password(*c, here->session, "not my password", "new password 12");
    done = true;
  });
  int locked_during_argon2 = 0, tries = 0;
  while (!done) {
    // Turns in which no password work is running say nothing about the lock, so they are not
    // counted as tries.
    if (password_work_running() == 0) continue;
    ++tries;
    auto tx = db::Transaction::begin(*other, db::TxMode::Immediate);
    // Counted only when Argon2 was still running after the refusal.
    if (!tx && password_work_running() > 0) ++locked_during_argon2;
  }
  // The thread must be joined before it is destroyed, or the program terminates.
  changer.join();
  // Without at least one try during password work, the zero below would prove nothing.
  EXPECT_GT(tries, 0);
  EXPECT_EQ(locked_during_argon2, 0);
}

}  // namespace
}  // namespace veko::auth
