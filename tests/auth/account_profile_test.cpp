/*
 * Checks the e-mail, preference and self-service functions of an account against the database of
 * the `AuthDb` fixture. Sessions are built by hand instead of by a login, so a function sees only
 * the fields a test has set. Negative ids stand for support sessions: their preferences come from
 * `auth_support_prefs`, they are never told that an e-mail is missing, and they may not save one.
 */
#include "auth/account_profile.h"

#include <gtest/gtest.h>

#include "auth/rights.h"
#include "auth_fixture.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

using test::AuthDb;

class AccountProfile : public AuthDb {
 protected:
  Session session_of(std::int64_t id, const std::string& name) {
    Session s;
    s.id = id;
    s.username = name;
    return s;
  }
  // A failed lookup is reported by the EXPECT and then reads as "not missing", so the caller's own
  // check still runs.
  bool missing(std::int64_t id) {
    auto m = account_email_missing(conn, session_of(id, ""));
    EXPECT_TRUE(m);
    return m.value_or(false);
  }
};

TEST_F(AccountProfile, EmailIsMissingOnlyWhereCodesMustBeMailed) {
  auto attendance_only = add_account("att", add_group("att", {"attendance"}));
  auto remote = add_account("door", add_group("remote", {"remote"}));
  auto remote_mail = add_account("door@example.tw", add_group("remote2", {"remote"}));
  EXPECT_FALSE(missing(attendance_only));
  EXPECT_TRUE(missing(remote));
  EXPECT_FALSE(missing(remote_mail)) << "a login name shaped like an address counts";
  // The blanks around the address are dropped but its capitals are kept. The same account was
  // reported as missing above, so the next check shows the saved address being used.
  auto saved = save_own_email(conn, session_of(remote, "door"), "  Door@Example.TW ");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "Door@Example.TW");
  EXPECT_FALSE(missing(remote));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM auth_audit WHERE action='account_email' AND target='door;self'"),
      1);
  EXPECT_FALSE(missing(-3)) << "support sessions never count";
}

TEST_F(AccountProfile, OwnEmailRefusals) {
  auto id = add_account("ann", add_group("g", {"people"}));
  // The last case has a valid address, so it is refused for its session alone. No refusal may
  // leave an audit row.
  struct Case {
    std::int64_t session;
    std::string email, message;
  } cases[] = {
      {id, "", "請填 Email"},
      {id, "   ", "請填 Email"},
      {id, "ann@", "Email 格式不正確"},
      {-2, "a@b.tw", "遠端協助不能修改帳號 Email"},
  };
  for (const auto& c : cases) {
    auto r = save_own_email(conn, session_of(c.session, "ann"), c.email);
    ASSERT_FALSE(r) << c.email;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit"), 0);
}

TEST_F(AccountProfile, PreferencesByKey) {
  auto id = add_account("ann");
  ASSERT_TRUE(conn.execute(
      "INSERT INTO auth_account_prefs(account_id,key,value) VALUES(?1,'lang','EN')", id));
  ASSERT_TRUE(
      conn.execute("INSERT INTO auth_support_prefs(account_id,key,value) VALUES(-4,'lang','en'),"
                   "(-4,'last_seen_notify_at','2027-01-01 08:00:00')"));
  EXPECT_EQ(account_language(conn, id), std::nullopt) << "only exact language names count";
  EXPECT_EQ(account_language(conn, -4), "en");
  EXPECT_EQ(load_prefs(conn, -4), "2027-01-01 08:00:00");
  EXPECT_EQ(load_prefs(conn, id), "");
  auto theme = read_pref(conn, id, "theme");
  ASSERT_FALSE(theme);
  EXPECT_EQ(theme.error().message, "不認得的偏好設定");
}

TEST_F(AccountProfile, SelfServiceSwitches) {
  Session employee = session_of(add_account("emp"), "emp");
  employee.role = "viewer";
  employee.person_user_no = 5;
  const auto gate = [&](const char* method, const char* path) {
    // An open gate gives no text, which reads here as an empty string.
    return self_service_feature_gate(conn, employee, method, path).value_or("");
  };
  EXPECT_EQ(gate("POST", "/api/attendance/leave/create"), "") << "leave is on by default";
  EXPECT_EQ(gate("POST", "/api/attendance/overtime/create"),
            "員工自助的「加班」目前未開放，請洽管理者");
  ASSERT_TRUE(db::write_setting(conn, "self_service_leave", "0"));
  ASSERT_TRUE(db::write_setting(conn, "self_service_overtime", "1"));
  EXPECT_EQ(gate("POST", "/api/attendance/leave/create"),
            "員工自助的「請假」目前未開放，請洽管理者");
  EXPECT_EQ(gate("POST", "/api/attendance/overtime/create"), "");
  ASSERT_TRUE(db::write_setting(conn, "self_service_log", "yes"));  // only "1" is on
  EXPECT_EQ(gate("GET", "/api/roveva/log"), "員工的「我的進出紀錄」目前未開放，請洽管理者");
  // Leave is still switched off from above, so only the new permission can open the gate.
  employee.permissions = {"attendance"};
  EXPECT_EQ(gate("POST", "/api/attendance/leave/create"), "") << "attendance holders are not gated";
}

}  // namespace
}  // namespace veko::auth
