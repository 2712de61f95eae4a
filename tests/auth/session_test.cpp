/*
 * Sessions are created, turned into request cookies and loaded back against the fixture's database
 * and its fake clock. Creation hands out a raw token in a Set-Cookie text, and lookup takes the
 * token from the request header, hashes it by kind and builds the Session from the account, its
 * groups and the module settings as they stand at that moment. That is why the tests change rows
 * or settings between two lookups of one cookie. Support sessions live in their own table, so
 * their row is inserted by hand.
 */
#include "auth/session.h"

#include <gtest/gtest.h>

#include "auth/permission_store.h"
#include "auth_fixture.h"
#include "db/settings.h"

namespace veko::auth {
namespace {

using test::AuthDb;
using test::kPassword;

class Sessions : public AuthDb {
 protected:
  // Despite the name this also makes remote cookies, depending on kind. The role passed is a fixed
  // "viewer", yet a super admin account resolves as "admin" below, so the role seen later comes
  // from the lookup and not from this argument.
  std::string local_cookie(std::int64_t account, const std::string& name,
                           TokenKind kind = TokenKind::session) {
    auto s = create_session(conn, account, name, "viewer", kind);
    EXPECT_TRUE(s);
    return cookie_of(s->cookie);
  }
  // The result has two layers: an error means the lookup itself failed, which no caller here
  // expects, while an empty optional is the normal answer for "not signed in". Tests of a refused
  // cookie look at the inner one.
  std::optional<Session> resolve(const std::string& cookie, bool tunnel = false) {
    auto s = load_session(conn, cookie, tunnel);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : std::nullopt;
  }
};

TEST_F(Sessions, LastsEightHoursFromCreationAndStoresOnlyTheDigest) {
  auto id = add_account("ann", super_admin_group());
  auto s = create_session_local(conn, id, "ann", "admin");
  ASSERT_TRUE(s);
  // The prefix is 20 characters long, so the token is the 64 characters from offset 20. Cutting it
  // out lets the next check compare the whole cookie text, attributes included.
  const std::string token = s->cookie.substr(std::string("veko_roveva_session=").size(), 64);
  EXPECT_EQ(s->cookie,
            "veko_roveva_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800");
  // The hash column is cast to text so that instr can search it. A raw token stored there would be
  // found and make the count 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions WHERE instr(CAST(token_hash AS TEXT),'" +
                  token + "')>0"),
            0);
  const std::string cookie = cookie_of(s->cookie);

  // One second short of 28800 the session still loads, and one second later it is gone. The lookup
  // at 28799 therefore does not extend the lifetime, which runs from creation.
  fake.advance(std::chrono::seconds(28799));
  auto found = resolve(cookie);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, "ann");
  EXPECT_EQ(found->role, "admin");
  EXPECT_EQ(found->csrf, s->session.csrf);
  // The members module is off in a company: its permission is taken away.
  EXPECT_EQ(found->permissions, (std::vector<std::string>{"attendance", "devices", "payroll",
                                                          "people", "remote", "roveva", "system"}));
  fake.advance(std::chrono::seconds(1));
  EXPECT_FALSE(resolve(cookie));
}

TEST_F(Sessions, CookieRulesNeverSignAnybodyInByMistake) {
  auto id = add_account("ann", super_admin_group());
  const std::string cookie = local_cookie(id, "ann");
  const std::string token = cookie.substr(cookie.find('=') + 1);
  std::string upper = token;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row is one request header, the channel it arrives on and whether it signs in. The
  // upper-case row expects upper == token because a token made of digits alone would not change
  // under toupper and would still be valid.
  struct Case {
    std::string header;
    bool tunnel;
    bool signed_in;
  } cases[] = {
      {cookie, false, true},
      {"theme=dark; " + cookie, false, true},
      {cookie + "; " + cookie, false, false},  // doubled, even with equal values
      {"veko_roveva_session=" + upper, false, upper == token},
      {cookie, true, false},                                 // the local cookie through the tunnel
      {"__Host-veko_roveva_remote=" + token, false, false},  // the remote cookie locally
      {"", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve(c.header, c.tunnel).has_value(), c.signed_in) << c.header;
}

TEST_F(Sessions, DisabledAccountHasNoSession) {
  auto id = add_account("ann", super_admin_group());
  const std::string cookie = local_cookie(id, "ann");
  // The session row is left alone, so the refusal has to come from reading the account's enabled
  // flag at lookup.
  ASSERT_TRUE(conn.execute("UPDATE auth_accounts SET enabled=0 WHERE id=?1", id));
  EXPECT_FALSE(resolve(cookie));
}

TEST_F(Sessions, SwitchedOffModulesTakeTheirPermissionsAway) {
  auto payroll_only = add_account("pay", add_group("pay", {"payroll"}));
  auto admin = add_account("adm", super_admin_group());
  auto manager = add_account("mgr", add_group("att", {"attendance"}));
  link_person(manager, 7);
  // An account counts as manager through its linked person: user number 7 is both the link and the
  // department's manager_user_no.
  ASSERT_TRUE(conn.execute("INSERT INTO hr_departments(name,manager_user_no) VALUES('A',7)"));

  auto before = resolve(local_cookie(manager, "mgr"));
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->is_manager);

  // With both modules off, three accounts show three outcomes. The payroll-only account loses its
  // last permission and becomes "restricted", the administrator keeps the role without payroll,
  // and the manager loses is_manager but keeps the link to person 7.
  ASSERT_TRUE(db::write_setting(conn, "module_payroll", "off"));
  ASSERT_TRUE(db::write_setting(conn, "module_attendance", "off"));
  auto pay = resolve(local_cookie(payroll_only, "pay"));
  ASSERT_TRUE(pay);
  EXPECT_EQ(pay->role, "restricted");
  EXPECT_TRUE(pay->permissions.empty());
  auto adm = resolve(local_cookie(admin, "adm"));
  ASSERT_TRUE(adm);
  EXPECT_EQ(adm->role, "admin");
  EXPECT_EQ(std::count(adm->permissions.begin(), adm->permissions.end(), "payroll"), 0);
  auto mgr = resolve(local_cookie(manager, "mgr"));
  ASSERT_TRUE(mgr);
  EXPECT_FALSE(mgr->is_manager);
  EXPECT_EQ(mgr->person_user_no, 7u);
}

TEST_F(Sessions, PasswordOnlyRemoteSessionEndsWhenTheAccountNeedsTheSecondStep) {
  auto group = add_group("att", {"attendance"});
  auto id = add_account("ann", group);
  const std::string token_pw = local_cookie(id, "ann", TokenKind::remote_password);
  const std::string token_ver = local_cookie(id, "ann", TokenKind::remote_verified);
  // Both remote kinds travel under one cookie name. The kind is told apart by the digest, which is
  // made with a different prefix for each.
  ASSERT_TRUE(token_pw.starts_with("__Host-veko_roveva_remote="));
  EXPECT_TRUE(resolve(token_pw, true));
  // The permission goes to the group after both sessions exist. Holding system makes the second
  // step necessary, so the password-only session stops resolving at once while the verified one
  // carries on.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO auth_group_permissions(group_id,permission) VALUES(?1,'system')", group));
  EXPECT_FALSE(resolve(token_pw, true));
  auto verified = resolve(token_ver, true);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->kind, TokenKind::remote_verified);
}

TEST_F(Sessions, SupportSessionGetsOnlyTheRightsOfTheChosenGroup) {
  ASSERT_TRUE(db::write_setting(conn, "support_enabled", "1"));
  const std::string token(64, 'c');
  // The token has the shape of a real one, 64 hex characters, and is stored as its support digest.
  // The row runs out 600 seconds ahead, so the refusal at the end of the test is not caused by
  // expiry.
  ASSERT_TRUE(
      conn.execute("INSERT INTO auth_support_sessions(token_hash,csrf,operator,expires_at) "
                   "VALUES(?1,?2,'Lee',?3)",
                   db::Blob{hash_token(TokenKind::support, token)}, std::string(64, 'd'),
                   fake.now_unix_seconds() + 600));
  const std::string cookie = "__Host-veko_roveva_remote=" + token;

  // No group chosen by the customer: nothing is granted.
  auto none = resolve(cookie, true);
  ASSERT_TRUE(none);
  // A negative id marks a support session, and session_json derives its support flag from the same
  // sign.
  EXPECT_LT(none->id, 0);
  EXPECT_EQ(none->username, "廠商遠端協助：Lee");
  EXPECT_TRUE(none->permissions.empty());
  EXPECT_EQ(none->role, "viewer");

  auto group = add_group("support", {"devices", "roveva"}, {"roveva.sync"});
  ASSERT_TRUE(db::write_setting(conn, "support_group", std::to_string(group)));
  auto some = resolve(cookie, true);
  ASSERT_TRUE(some);
  // Vectors compare in order. Here roveva comes before devices, although the group was given them
  // the other way round and an account session lists devices first.
  EXPECT_EQ(some->permissions, (std::vector<std::string>{"roveva", "devices"}));
  EXPECT_EQ(some->denied, (std::vector<std::string>{"roveva.sync"}));
  EXPECT_EQ(some->role, "viewer");

  // Turning support off ends a session that still has time left.
  ASSERT_TRUE(db::write_setting(conn, "support_enabled", "0"));
  EXPECT_FALSE(resolve(cookie, true));
}

TEST_F(Sessions, LogoutEndsOnlyTheCookiesSessionAndIsRecorded) {
  auto id = add_account("ann", super_admin_group());
  const std::string a = local_cookie(id, "ann");
  const std::string b = local_cookie(id, "ann");
  auto s = resolve(a);
  ASSERT_TRUE(s);
  ASSERT_TRUE(logout(conn, *s, a, false));
  EXPECT_FALSE(resolve(a));
  EXPECT_TRUE(resolve(b));
  // The Session value is a copy whose row is already gone. Logging out again with an empty cookie
  // must still succeed and write its audit row, which makes the count 2.
  ASSERT_TRUE(logout(conn, *s, "", false));  // without a cookie: still recorded
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='logout' AND outcome='ok'"), 2);
}

TEST_F(Sessions, SessionJsonHasItsFixedForm) {
  Session s;
  s.id = 3;
  // The quote has to come out escaped, or the JSON string would end early.
  s.username = "a\"b";
  s.role = "viewer";
  s.csrf = "c";
  s.person_user_no = 12;
  s.permissions = {"attendance", "people"};
  s.denied = {"people.io"};
  EXPECT_EQ(
      session_json(s),
      R"({"ok":true,"id":3,"username":"a\"b","role":"viewer","person_user_no":12,"is_manager":false,)"
      R"("must_change_password":false,"permissions":["attendance","people"],"denied":["people.io"],)"
      R"("csrf":"c","support":false})");
  // Changing the id from 3 to -4 is enough to turn support to true. An empty person number becomes
  // null and empty lists become [], so the keys are present in both forms.
  s.id = -4;
  s.person_user_no.reset();
  s.permissions.clear();
  s.denied.clear();
  EXPECT_NE(session_json(s).find(R"("person_user_no":null)"), std::string::npos);
  EXPECT_NE(session_json(s).find(R"("permissions":[],"denied":[])"), std::string::npos);
  EXPECT_TRUE(session_json(s).ends_with(R"("support":true})"));
}

}  // namespace
}  // namespace veko::auth
