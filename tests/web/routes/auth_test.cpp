// The sign-in routes through the real local router on a loopback listener.
#include "web/routes/auth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/tokens.h"
#include "clock/clock.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "web/http/listener.h"
#include "web/middleware/router.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;
using test::RawResponse;

// account_with() copies the administrator's hash, so this password signs in those accounts too.
// login() sends it unencoded in a form body, so it must not contain &, + or %.
constexpr const char* kAdminPassword = "first admin pass";

// Tests drive the server over HTTP and look at or prepare its state through a second connection to
// the same database file. gtest builds the fixture anew for each test, so accounts, sessions and
// clock changes do not carry over.
class AuthRoutes : public ::testing::Test {
 protected:
  // The clock is installed before the server thread starts.
  test::FakeClock fake;
  // Members are destroyed in reverse order, so the server goes first and the fake clock stays
  // installed until it is gone. Keep these three declarations in this order.
  ScopedClock scoped{fake};
  test::TestServer server;

  // Each call opens the database again, and opening does work of its own: the employment-end test
  // below calls this just to trigger the sweep.
  db::Connection db() {
    auto c = db::open_database(server.database_path());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  // A failed query yields -1, which no expected count equals, so an SQL mistake cannot pass as
  // zero rows.
  std::int64_t count(const std::string& sql) {
    auto c = db();
    auto v = c.query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }

  // An empty cookie or csrf leaves the header out altogether, so a test can tell a missing token
  // from a wrong one.
  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   const std::string& cookie = {}, const std::string& csrf = {}) {
    // The origin names the server's own address and port, so a refusal in these tests is not
    // caused by a foreign origin. It is sent with GET as well.
    std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port());
    if (!cookie.empty()) extra += "Cookie: " + cookie + "\r\n";
    if (!csrf.empty()) extra += "X-CSRF-Token: " + csrf + "\r\n";
    return test::exchange(server.port(),
                          test::simple_request(method, target, server.port(), extra, body));
  }
  RawResponse post(std::string_view target, std::string_view body, const std::string& cookie = {},
                   const std::string& csrf = {}) {
    return send("POST", target, body, cookie, csrf);
  }
  RawResponse get(std::string_view target, const std::string& cookie = {}) {
    return send("GET", target, {}, cookie);
  }

  // A token is exactly 64 lower-case hex digits; upper case fails.
  static bool is_token(std::string_view t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }
  // The 64-digit value after `"key":"` in a JSON body, or "".
  static std::string token_member(const std::string& body, std::string_view key) {
    const std::string lead = fmt::format("\"{}\":\"", key);
    auto at = body.find(lead);
    if (at == std::string::npos) return {};
    // Near the end of the body substr returns fewer than 64 characters. is_token then rejects the
    // short piece, so a cut value gives "" like a missing one.
    std::string t = body.substr(at + lead.size(), 64);
    return is_token(t) ? t : std::string();
  }
  // The part before the first semicolon is the name=value pair a browser would send back; Path,
  // Max-Age and the rest are attributes.
  static std::string cookie_pair(const RawResponse& r) {
    std::string v = r.header("Set-Cookie");
    return v.substr(0, v.find(';'));
  }

  // A changing request needs both values, and they must come from the same session.
  struct Signed {
    std::string cookie, csrf;
  };
  // The sign-in answer sets the cookie, and the CSRF token is then read from the current-account
  // route. A failure is reported but does not stop the test, so later requests may go out with an
  // empty token.
  Signed me(const std::string& cookie) {
    RawResponse r = get("/api/auth/me", cookie);
    EXPECT_EQ(r.status, "200 OK") << r.body;
    std::string csrf = token_member(r.body, "csrf");
    EXPECT_FALSE(csrf.empty()) << r.body;
    return {cookie, csrf};
  }
  // Call this before account_with(), which copies the password hash of the account created here.
  // The doubled braces are fmt's way to write literal ones in the JSON.
  Signed setup_admin() {
    RawResponse r =
        post("/api/auth/setup",
             fmt::format(R"({{"purpose":"standalone","terms":"2026-11-13","username":"boss",)"
                         R"("password":"{}","email":""}})",
                         kAdminPassword));
    EXPECT_EQ(r.status, "200 OK") << r.body;
    return me(cookie_pair(r));
  }
  RawResponse login(const std::string& name, const std::string& password) {
    return post("/api/auth/login", fmt::format("username={}&password={}", name, password));
  }
  // A viewer account in a group with these permissions, signed in.
  Signed account_with(const std::string& name, const std::vector<std::string>& permissions,
                      std::optional<int> person = std::nullopt) {
    auto c = db();
    auto group = db::insert_group(c, "g-" + name, "", "", permissions);
    EXPECT_TRUE(group);
    // Copying the stored hash makes kAdminPassword valid for the new account without hashing it
    // again. It needs "boss" to exist, so setup_admin() has to run first.
    auto hash =
        c.query_value<std::string>("SELECT password_hash FROM auth_accounts WHERE username='boss'");
    EXPECT_TRUE(hash);
    EXPECT_TRUE(
        c.execute("INSERT INTO auth_accounts(username,password_hash,role) VALUES(?1,?2,'viewer')",
                  name, *hash));
    const std::int64_t id = c.last_insert_rowid();
    // With no permissions the group is still created but the account is not put in it, so the
    // account belongs to no group at all.
    if (!permissions.empty()) {
      EXPECT_TRUE(c.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                            id, *group));
    }
    // This inserts the person as well as the link, so the number must not be in use yet in the
    // test.
    if (person) {
      EXPECT_TRUE(c.execute("INSERT INTO users(user_no,name) VALUES(?1,'p')", *person));
      EXPECT_TRUE(c.execute("INSERT INTO auth_account_people(account_id,user_no) VALUES(?1,?2)", id,
                            *person));
    }
    // The rows above were written straight to the tables. Roles are worked out once the group and
    // person links are in place, and before the sign-in that uses them.
    EXPECT_TRUE(db::recompute_account_roles(c));
    RawResponse r = login(name, kAdminPassword);
    EXPECT_EQ(r.status, "200 OK") << r.body;
    return me(cookie_pair(r));
  }
};

// The first setup call both creates the administrator and signs it in; a second call must be
// refused and leave the single account alone.
TEST_F(AuthRoutes, FirstAdministratorOnANewDatabase) {
  RawResponse r =
      post("/api/auth/setup", fmt::format(R"({{"purpose":"standalone","terms":"2026-11-13",)"
                                          R"("username":"boss","password":"{}","email":""}})",
                                          kAdminPassword));
  ASSERT_EQ(r.status, "200 OK") << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"msg":"登入成功"})");
  const std::string set = r.header("Set-Cookie");
  const std::string name = "veko_roveva_session=";
  ASSERT_TRUE(set.starts_with(name)) << set;
  // The value is checked for its form and then cut out by length, so the attributes after it can
  // be compared exactly. Max-Age is 28800 seconds, which is 8 × 3600 or eight hours.
  EXPECT_TRUE(is_token(set.substr(name.size(), 64))) << set;
  EXPECT_EQ(set.substr(name.size() + 64), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800");
  EXPECT_EQ(r.header_count("Set-Cookie"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM app_settings WHERE key='setup_purpose' AND value='standalone'"),
      1);
  // Setup also leaves this setting at pending, although the request did not mention it.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM app_settings WHERE key='cloud_auto_register' AND value='pending'"),
      1);

  RawResponse account = get("/api/auth/me", cookie_pair(r));
  ASSERT_EQ(account.status, "200 OK");
  // Setup was sent with an empty email, hence email_missing is true.
  for (const char* member :
       {R"("role":"admin")", R"("username":"boss")", R"("support":false)", R"("remote":false)",
        R"("setup_wizard_completed":false)", R"("email_missing":true)"})
    EXPECT_NE(account.body.find(member), std::string::npos) << member << " in " << account.body;
  EXPECT_NE(account.body.find(R"("branch_host":{)"), std::string::npos)
      << "shown to system holders";
  EXPECT_TRUE(account.body.starts_with(R"({"branch_host":{"branch_name":"",)"))
      << "members in byte order";

  // The terms and password are as valid as the first time, so the refusal comes from the
  // administrator that already exists.
  RawResponse again =
      post("/api/auth/setup", fmt::format(R"({{"purpose":"standalone","terms":"2026-11-13",)"
                                          R"("username":"other","password":"{}"}})",
                                          kAdminPassword));
  EXPECT_EQ(again.status, "401 Unauthorized");
  EXPECT_NE(again.body.find("管理者已建立，請登入"), std::string::npos) << again.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts"), 1);
}

// The first case carries an outdated terms date and must get the consent message. The second adds
// a forwarding header and is refused whatever its body says, so its message is left empty and its
// text is not compared.
TEST_F(AuthRoutes, SetupGate) {
  struct Case {
    std::string extra_body;
    std::string extra_header;
    std::string status, message;
  } cases[] = {
      {R"("purpose":"standalone","terms":"2025-01-01",)", "", "400 Bad Request",
       "請先閱讀並勾選同意使用條款"},
      {R"("purpose":"branch",)", "X-Forwarded-For: 10.0.0.9\r\n", "403 Forbidden", ""},
  };
  for (const auto& c : cases) {
    // The triple brace is a literal brace followed by a placeholder. Each extra_body ends with a
    // comma so that the result stays valid JSON.
    std::string body =
        fmt::format(R"({{{}"username":"boss","password":"{}"}})", c.extra_body, kAdminPassword);
    // The request is built by hand because send() has no parameter for further headers. Each
    // header line must end in CRLF.
    std::string extra =
        fmt::format("Origin: http://127.0.0.1:{}\r\n{}", server.port(), c.extra_header);
    RawResponse r = test::exchange(
        server.port(), test::simple_request("POST", "/api/auth/setup", server.port(), extra, body));
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, c.status)
          << r.body;  // the router refuses forwarded headers before the gate
    }
  }
  // Neither refusal may leave an account behind, or the first-run setup would be closed to the
  // real administrator.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts"), 0);
}

TEST_F(AuthRoutes, WrongPasswordAndLockout) {
  setup_admin();
  // Five failures use up the allowance. Each answers in the same words and sets no cookie.
  for (int i = 0; i < 5; ++i) {
    RawResponse r = login("boss", "not the password");
    EXPECT_EQ(r.status, "401 Unauthorized");
    EXPECT_EQ(r.body, R"({"ok":false,"code":"AUTH_INVALID_CREDENTIALS","msg":"帳號或密碼錯誤"})");
    EXPECT_EQ(r.header_count("Set-Cookie"), 0);
  }
  // The password is right this time and the name is in capitals: the block applies before the
  // password can help, and changing the case does not escape it.
  RawResponse blocked = login("BOSS", kAdminPassword);
  EXPECT_EQ(blocked.status, "401 Unauthorized");
  EXPECT_NE(blocked.body.find("嘗試次數過多，請於 10 分鐘後再試"), std::string::npos)
      << blocked.body;
  // 600 seconds are the 10 minutes named in the message; at exactly that point the sign-in works
  // again.
  fake.advance(600s);
  RawResponse ok = login("boss", kAdminPassword);
  EXPECT_EQ(ok.status, "200 OK") << ok.body;
  // The blocked attempt does not add a denied row, so the count is 5 and not 6.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='login' AND outcome='denied'"), 5);
}

TEST_F(AuthRoutes, CsrfAndSessionRules) {
  Signed s = setup_admin();
  // Four refusals come first and the one valid request last. Without a CSRF token or with a wrong
  // one the answer is 403. Without a cookie it is 401, and so it is when the same cookie is sent
  // twice, even though both copies are valid.
  struct Case {
    std::string cookie, csrf, status, message;
  } cases[] = {
      {s.cookie, "", "403 Forbidden", "驗證已失效，請重新整理頁面"},
      {s.cookie, std::string(64, '0'), "403 Forbidden", "驗證已失效，請重新整理頁面"},
      {"", s.csrf, "401 Unauthorized", "請先登入"},
      {s.cookie + "; " + s.cookie, s.csrf, "401 Unauthorized", "請先登入"},
      {s.cookie, s.csrf, "200 OK", "Email 已儲存"},
  };
  for (const auto& c : cases) {
    // The address has a space on each side. The query after the loop finds it stored without them
    // and with its capitals kept.
    RawResponse r =
        post("/api/auth/my-email", R"({"email":" Boss@Example.tw "})", c.cookie, c.csrf);
    EXPECT_EQ(r.status, c.status) << c.cookie << " / " << c.csrf << ": " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts WHERE email='Boss@Example.tw'"), 1);
  RawResponse saved =
      post("/api/auth/my-email", R"({"email":"boss@example.tw"})", s.cookie, s.csrf);
  EXPECT_EQ(saved.body, R"({"ok":true,"msg":"Email 已儲存","email":"boss@example.tw"})");
  // The count matters as well as the value: a second Cache-Control header from another layer would
  // fail here.
  EXPECT_EQ(saved.header_count("Cache-Control"), 1);
  EXPECT_EQ(saved.header("Cache-Control"), "no-store");
  RawResponse empty = post("/api/auth/my-email", R"({"email":""})", s.cookie, s.csrf);
  EXPECT_EQ(empty.status, "400 Bad Request");
  EXPECT_EQ(empty.body, R"({"ok":false,"msg":"請填 Email"})");
  // Eight hours after sign-in the cookie no longer counts.
  fake.advance(28800s);
  EXPECT_EQ(get("/api/auth/me", s.cookie).status, "401 Unauthorized");
}

TEST_F(AuthRoutes, LogoutClearsTheCookieAndTheSession) {
  Signed s = setup_admin();
  RawResponse r = post("/api/auth/logout", "{}", s.cookie, s.csrf);
  ASSERT_EQ(r.status, "200 OK") << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"msg":"已登出"})");
  // An empty value with Max-Age=0 makes the browser drop the cookie.
  EXPECT_EQ(r.header("Set-Cookie"),
            "veko_roveva_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Sending the old cookie again shows that the session ended on the server too, not just in the
  // browser.
  EXPECT_EQ(get("/api/auth/me", s.cookie).status, "401 Unauthorized");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='logout' AND outcome='ok'"), 1);
}

TEST_F(AuthRoutes, PasswordChangeEndsTheOtherSessions) {
  Signed first = setup_admin();
  // A second sign-in to the same account gives an independent session, which the change must end
  // as well.
  Signed second = me(cookie_pair(login("boss", kAdminPassword)));
  // A wrong current password is answered with 400, not 401, and does not end the session: the next
  // request still uses the same cookie and token.
  RawResponse wrong =
      post("/api/auth/password/change",
           R"({"current_password":"not it at all","new_password":"brand new password"})",
           first.cookie, first.csrf);
  EXPECT_EQ(wrong.status, "400 Bad Request");
  EXPECT_NE(wrong.body.find("目前密碼不正確"), std::string::npos);

  RawResponse r =
      post("/api/auth/password/change",
           fmt::format(R"({{"current_password":"{}","new_password":"brand new password"}})",
                       kAdminPassword),
           first.cookie, first.csrf);
  ASSERT_EQ(r.status, "200 OK") << r.body;
  // The token is random, so it is taken from the answer and put into the expected text. Were it
  // missing or malformed, it would be empty and the checks below would fail.
  const std::string csrf = token_member(r.body, "csrf");
  EXPECT_EQ(r.body, R"({"ok":true,"msg":"密碼已更新，其他登入已撤銷","csrf":")" + csrf + "\"}");
  ASSERT_FALSE(csrf.empty());
  EXPECT_NE(csrf, first.csrf);
  const std::string fresh = cookie_pair(r);
  EXPECT_NE(fresh, first.cookie);
  // Even the session that made the change is replaced. The caller goes on with the new cookie and
  // token from the answer, and the old cookie is dead.
  EXPECT_EQ(get("/api/auth/me", first.cookie).status, "401 Unauthorized");
  EXPECT_EQ(get("/api/auth/me", second.cookie).status, "401 Unauthorized");
  // The token in the answer must be the one that belongs to the new cookie, or the page's next
  // changing request would fail.
  EXPECT_EQ(me(fresh).csrf, csrf);
  EXPECT_EQ(login("boss", kAdminPassword).status, "401 Unauthorized");
  EXPECT_EQ(login("boss", "brand new password").status, "200 OK");
}

// Fault: audit rows kept the whole request target, so any account could grow the log
// without bound with long refused paths.
TEST_F(AuthRoutes, AuditRowsKeepAtMost512CharactersOfTheTarget) {
  Signed admin = setup_admin();
  Signed employee = account_with("worker", {}, 7);
  // 11 characters plus 8000 make 8011, far over the limit of 512.
  const std::string long_path = "/api/users/" + std::string(8000, 'a');
  EXPECT_EQ(get(long_path, employee.cookie).status, "403 Forbidden");
  const std::string long_post = "/api/queue/resolve?device=" + std::string(8000, 'b');
  EXPECT_EQ(post(long_post, "{}", admin.cookie, admin.csrf).status, "200 OK");
  // The path and "device=" take 26 characters, and 26 + 486 = 512. A target of exactly the limit
  // is kept whole, without the mark.
  const std::string short_post = "/api/queue/resolve?device=" + std::string(486, 'c');  // 512 in all
  post(short_post, "{}", admin.cookie, admin.csrf);
  auto c = db();
  // The refused read leaves one permission_denied row, while an admitted changing request leaves a
  // request row and a result row. All three kinds must be cut in the same way.
  const struct {
    const char* action;
    std::string target;
  } cases[] = {
      {"permission_denied", long_path.substr(0, 512) + "…（已截斷）"},
      {"request", long_post.substr(0, 512) + "…（已截斷）"},
      {"result", long_post.substr(0, 512) + "…（已截斷）"},
      {"request", short_post},
  };
  for (const auto& k : cases) {
    auto n = c.query_value<std::int64_t>("SELECT COUNT(*) FROM auth_audit WHERE action=?1 AND target=?2",
                                         k.action, k.target);
    EXPECT_EQ(n.value_or(-1), 1) << k.action << " " << k.target.size();
  }
  // The mark is six characters long, so the longest row is 518. SQLite's length() counts
  // characters of text, not bytes, so the Chinese mark does not inflate the figure.
  EXPECT_EQ(count("SELECT MAX(length(target)) FROM auth_audit"), 512 + 6);
}

// Four kinds of account are compared: the administrator, one with a single permission, one linked
// to a person but without permissions, and one with neither.
TEST_F(AuthRoutes, RightsByPathForEachKindOfAccount) {
  Signed admin = setup_admin();
  Signed people = account_with("clerk", {"people"});
  Signed employee = account_with("worker", {}, 7);
  Signed nobody = account_with("idle", {});
  struct Case {
    const char* who;
    const Signed* s;
    const char* target;
    bool allowed;
  } cases[] = {
      {"admin", &admin, "/api/auth/audit", true},
      {"people", &people, "/api/auth/audit", false},
      {"people", &people, "/api/auth/me", true},
      {"employee", &employee, "/api/auth/audit/retention", false},
      {"employee", &employee, "/api/auth/me", true},
      {"nobody", &nobody, "/api/auth/me", true},
      {"nobody", &nobody, "/api/users", false},
      {"nobody", &nobody, "/api/events", false},
  };
  for (const auto& c : cases) {
    RawResponse r = get(c.target, c.s->cookie);
    // Allowed means just that the rights check let the request through. Any status other than 403
    // will do, so the case does not depend on what the route then answers.
    if (c.allowed) {
      EXPECT_NE(r.status, "403 Forbidden") << c.who << " " << c.target << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, "403 Forbidden") << c.who << " " << c.target;
      EXPECT_EQ(r.body, R"({"ok":false,"msg":"需要管理者權限"})");
    }
  }
  // One refused read of this path leaves exactly one row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='permission_denied' AND "
                  "target='/api/users'"),
            1);
  // A payroll clerk whose module is switched off keeps only the basics.
  Signed clerk = account_with("payclerk", {"payroll"});
  EXPECT_NE(get("/api/payroll/runs", clerk.cookie).status, "403 Forbidden");
  {
    // The setting is written behind the server's back while the clerk stays signed in. The
    // requests below reuse the old cookie, so rights must follow the setting without a new
    // sign-in.
    auto c = db();
    ASSERT_TRUE(db::write_setting(c, "module_payroll", "off"));
  }
  EXPECT_NE(get("/api/auth/me", clerk.cookie).body.find(R"("role":"restricted")"),
            std::string::npos);
  EXPECT_EQ(get("/api/payroll/runs", clerk.cookie).body, R"({"ok":false,"msg":"需要管理者權限"})");
  // The employee was linked to a person and given no permissions, which makes it a pure employee;
  // the branch details shown to the administrator are left out.
  RawResponse pure = get("/api/auth/me", employee.cookie);
  EXPECT_NE(pure.body.find(R"("pure_employee":true)"), std::string::npos) << pure.body;
  EXPECT_EQ(pure.body.find(R"("branch_host")"), std::string::npos);
}

TEST_F(AuthRoutes, SwitchedOffSelfServiceIsRefusedBeforeTheRoute) {
  setup_admin();
  Signed employee = account_with("worker", {}, 7);
  {
    auto c = db();
    // Stored settings are text, and "0" switches this service off.
    ASSERT_TRUE(db::write_setting(c, "self_service_leave", "0"));
  }
  // Cookie and CSRF token are both valid, so the refusal can come from the switch alone. It has
  // its own code and message, unlike the general permission refusal.
  RawResponse r =
      post("/api/attendance/leave/create", "date=2027-01-02", employee.cookie, employee.csrf);
  EXPECT_EQ(r.status, "403 Forbidden");
  EXPECT_EQ(
      r.body,
      R"({"ok":false,"code":"REQ_DISABLED","msg":"員工自助的「請假」目前未開放，請洽管理者"})");
}

TEST_F(AuthRoutes, TheLastAdministratorSurvivesTheEmploymentEndSweep) {
  setup_admin();
  Signed clerk = account_with("clerk", {"attendance"}, 8);
  {
    auto c = db();
    // The administrator has no person yet, so one is inserted as inactive already and then linked.
    // The clerk's person came from account_with() and is updated instead. Both accounts now belong
    // to people who have left.
    ASSERT_TRUE(
        c.execute("INSERT INTO users(user_no,name,employment_status) VALUES(9,'boss','inactive')"));
    ASSERT_TRUE(
        c.execute("INSERT INTO auth_account_people(account_id,user_no) "
                  "SELECT id,9 FROM auth_accounts WHERE username='boss'"));
    ASSERT_TRUE(c.execute("UPDATE users SET employment_status='inactive' WHERE user_no=8"));
  }
  // The earlier opens in this test all happened at the starting time, so the open below comes 16
  // seconds after them by the fake clock.
  fake.advance(16s);
  (void)db();  // the next open runs the sweep
  // Disabling reaches the session that is already open, not just later sign-ins.
  EXPECT_EQ(get("/api/auth/me", clerk.cookie).status, "401 Unauthorized")
      << "signed out when disabled";
  EXPECT_EQ(login("clerk", kAdminPassword).status, "401 Unauthorized");
  EXPECT_EQ(login("boss", kAdminPassword).status, "200 OK")
      << "the only administrator stays enabled";
  // One row for two departed people: the clerk was disabled and the administrator was passed over.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='account_offboarding_disable'"), 1);
}

TEST_F(AuthRoutes, MustChangePasswordConfinesTheAccount) {
  Signed admin = setup_admin();
  {
    auto c = db();
    // The flag is set while the session is already open, so it must be looked at on each request
    // and not just at sign-in.
    ASSERT_TRUE(c.execute("UPDATE auth_accounts SET must_change_password=1"));
  }
  // The administrator may normally read this list, so the flag is what refuses it.
  RawResponse refused = get("/api/auth/audit", admin.cookie);
  EXPECT_EQ(refused.status, "403 Forbidden");
  EXPECT_EQ(refused.body,
            R"({"ok":false,"msg":"請先修改初始密碼後再繼續操作（首次登入需先變更密碼）"})");
  // The current-account route stays open under the flag.
  EXPECT_EQ(get("/api/auth/me", admin.cookie).status, "200 OK");
}

TEST_F(AuthRoutes, AChangingRequestLeavesTheAuditPair) {
  Signed admin = setup_admin();
  RawResponse r = post("/api/todos/dismiss?from=home", "key=x", admin.cookie, admin.csrf);
  auto c = db();
  // Ordering by id gives the order of writing, so the test also proves that the request row comes
  // before the result row.
  auto st = c.prepare(
      "SELECT action,target,outcome FROM auth_audit WHERE action IN ('request','result') ORDER BY "
      "id");
  ASSERT_TRUE(st);
  std::vector<std::string> rows;
  ASSERT_TRUE(st->each_row([&](db::Statement& row) {
    rows.push_back(row.text(0) + " " + row.text(1) + " " + row.text(2));
  }));
  // The expected outcome is read from the answer itself. Whether or not key x can be dismissed,
  // the audit row has to agree with what the caller was told.
  const std::string outcome =
      r.body.find("\"ok\":true") != std::string::npos ? "ok" : "not_completed";
  // The target is stored with its query string, but the form body key=x is not part of it.
  EXPECT_EQ(rows, (std::vector<std::string>{"request /api/todos/dismiss?from=home started",
                                            "result /api/todos/dismiss?from=home " + outcome}));
  // The sign-in routes write their own rows, never the generic pair.
  ASSERT_EQ(post("/api/auth/logout", "{}", admin.cookie, admin.csrf).status, "200 OK");
  // Setup and logout have both run by now, and neither may have left a row with a target under
  // this path.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE target LIKE '/api/auth/%'"), 0);
}

TEST_F(AuthRoutes, AuditListAndRetention) {
  Signed admin = setup_admin();
  RawResponse defaults = get("/api/auth/audit/retention", admin.cookie);
  EXPECT_EQ(defaults.body,
            R"({"ok":true,"days":365,"default_days":365,"min_days":30,"max_days":3650})");
  // The accepted range is 30 to 3650, so 10 is refused. 0 lies outside it but has its own meaning,
  // to keep rows for good. Spaces around the number are dropped, while letters or an empty body
  // are a format error. The order matters: the last case leaves 0 stored for the checks below.
  struct Case {
    std::string body, status, answer;
  } cases[] = {
      {"days=abc", "400 Bad Request", R"({"ok":false,"msg":"保留天數格式無效"})"},
      {"", "400 Bad Request", R"({"ok":false,"msg":"保留天數格式無效"})"},
      {"days=10", "400 Bad Request",
       R"({"ok":false,"msg":"保留天數請填 30～3650 天，或設為 0 代表永久保留"})"},
      {"days= 90 ", "200 OK",
       R"({"ok":true,"days":90,"msg":"已更新一般系統操作紀錄保留天數為 90 天"})"},
      {"days=0", "200 OK", R"({"ok":true,"days":0,"msg":"已設為永久保留一般系統操作紀錄"})"},
  };
  for (const auto& c : cases) {
    RawResponse r = post("/api/auth/audit/retention", c.body, admin.cookie, admin.csrf);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // The text before it, {"ok":true, is 11 characters long, so "days" must be the very next member.
  EXPECT_EQ(get("/api/auth/audit/retention", admin.cookie).body.find(R"("days":0,)"), 11u);
  // A limit of 0 does not mean an empty list: one row comes back, the newest.
  RawResponse list = get("/api/auth/audit?action=audit_retention_save&limit=0", admin.cookie);
  ASSERT_EQ(list.status, "200 OK");
  // The clock has not moved in this test, so the time is the fake clock's start. The highest id is
  // read after the list was fetched, so the comparison also shows that reading the list adds no
  // row.
  EXPECT_EQ(list.body,
            R"({"ok":true,"rows":[{"action":"audit_retention_save","actor":"boss","created_at":")"
            "2027-01-01 00:00:00"
            R"(","id":)" +
                std::to_string(count("SELECT MAX(id) FROM auth_audit")) +
                R"(,"outcome":"saved","target":"days=0"}]})");
}

// One request through the tunnel router, on a loopback socket the test accepts.
RawResponse through_tunnel(const std::string& db, const std::string& request) {
  // Port 0 lets the system pick a free port, which is read back for the request. Binding happens
  // before the thread starts, so the client has an address to connect to.
  auto listener = Listener::bind(SocketAddress::ipv4("127.0.0.1", 0));
  EXPECT_TRUE(listener.has_value());
  // The thread handles one connection and ends. It uses the listener and db by reference, so it
  // must be joined before this function returns.
  std::thread serve([&] {
    auto fd = listener->accept();
    if (!fd) return;
    TcpStream stream(std::move(*fd));
    handle_tunnel_request(stream, TunnelHosts{std::string("site.example.net"), ""}, db);
  });
  RawResponse r = test::exchange(listener->address().port(), request);
  // The exchange has finished by now, so the thread has had its connection and the join can
  // complete.
  serve.join();
  return r;
}

TEST_F(AuthRoutes, VendorSupportThroughTheTunnel) {
  setup_admin();
  // The cookie carries this plain token, while the table holds its hash. The same token kind must
  // be used for hashing as the server uses for support sessions, or the row is not found.
  const std::string token(64, 'e');
  {
    auto c = db();
    ASSERT_TRUE(db::write_setting(c, "support_enabled", "1"));
    const Digest digest = auth::hash_token(auth::TokenKind::support, token);
    // The expiry is 600 seconds ahead on the fake clock, which the server reads too; real time
    // would not fit. The row names no group, which the checks below depend on.
    ASSERT_TRUE(
        c.execute("INSERT INTO auth_support_sessions(token_hash,csrf,operator,expires_at) "
                  "VALUES(?1,?2,'Lee',?3)",
                  db::Blob{digest}, std::string(64, 'f'), fake.now_unix_seconds() + 600));
  }
  // This hides the fixture's get(), so the rest of the test goes through the tunnel router. The
  // Host matches the name given in through_tunnel(), and the cookie has a different name from the
  // local one.
  auto get = [&](std::string_view target) {
    return through_tunnel(server.database_path(),
                          fmt::format("GET {} HTTP/1.1\r\nHost: site.example.net\r\n"
                                      "Cookie: __Host-veko_roveva_remote={}\r\n\r\n",
                                      target, token));
  };
  RawResponse me = get("/api/auth/me");
  ASSERT_EQ(me.status, "200 OK") << me.body;
  // With no group to look up, the permissions are empty and the label says the group is gone, yet
  // the session itself is valid.
  for (const char* member :
       {R"("support":true)", R"("remote":true)", R"("permissions":[])",
        R"("support_group":"（群組已刪除，沒有任何權限）")", R"("support_lan":false)"})
    EXPECT_NE(me.body.find(member), std::string::npos) << member << " in " << me.body;
  // A customer who chose no group grants nothing; the attempt is on record.
  RawResponse users = get("/api/users");
  EXPECT_EQ(users.status, "403 Forbidden");
  // The attempt is recorded as started even though it was refused. The negative actor_id keeps
  // support apart from the customer's own accounts.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM auth_audit WHERE action='support_request' AND target='/api/users' "
          "AND outcome='started' AND actor_id<0"),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='support_request'"), 1)
      << "the current-account read is not recorded";
}

}  // namespace
}  // namespace veko::web
