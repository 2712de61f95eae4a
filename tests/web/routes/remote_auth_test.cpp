// Remote sign-in, password reset and vendor support tickets: the tunnel router
// on a loopback socket, the local router on a loopback listener, and the cloud
// service simulated on 127.0.0.1.
#include "web/routes/remote_auth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "auth/permission_store.h"
#include "auth/remote_login.h"
#include "auth/tokens.h"
#include "clock/clock.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "support/central_signer.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/cloud_peer.h"
#include "support/http/test_server.h"
#include "support/http/tunnel.h"
#include "support/temp_dir.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

using nlohmann::json;
using test::CloudPeer;
using test::RawResponse;

// The two names the tunnel router answers to. Requests carry the first by default and tickets are
// issued for it; the second exists to show that a trusted device does not carry over between
// names.
constexpr const char* kHost = "site.example.net";
constexpr const char* kSecondHost = "door.example.org";
// Contains blanks, and login() puts it into the form body unencoded, so these tests rely on the
// form parser leaving a raw blank as it is.
constexpr const char* kPassword = "remote test password";

// The static local hashes the password on the first call and reuses the result, because password
// hashing is slow by design and every SetUp needs it for several accounts. The accounts therefore
// share one identical hash string.
std::string hash_once() {
  static const std::string h = *auth::hash_password(kPassword);
  return h;
}

// name=value of every Set-Cookie of the answer.
std::map<std::string, std::string> cookies_of(const RawResponse& r) {
  // If a name is set twice in one answer, the later cookie replaces the earlier one.
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (!iequals(name, "Set-Cookie")) continue;
    // Cuts off the attributes: "a=b; Path=/" leaves "a=b". Without a semicolon find() gives npos
    // and the whole value is kept.
    const std::string pair = value.substr(0, value.find(';'));
    // Splits at the first equals sign, so a value may contain further ones. A cookie being cleared
    // appears here with an empty value.
    out[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  }
  return out;
}

// Gives each test its own directory, database, simulated cloud and frozen clock, with helpers that
// send raw requests through the tunnel. Member order matters: scoped refers to fake and db_path is
// built from dir, so both must be declared after what they use, and they are destroyed in the
// reverse order.
class RemoteFixture : public ::testing::Test {
 protected:
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir;
  std::string db_path = dir.file("site.sqlite");
  CloudPeer cloud;
  TunnelHosts hosts{std::string(kHost), kSecondHost};

  void SetUp() override {
    // The call takes no database, so what it clears belongs to the process. Without it, pending
    // logins of an earlier test in the same run could reach into this one although the database is
    // new.
    auth::forget_pending_site_email_logins();
    test::write_cloud_state(db_path, test::registered_cloud_state());
    auto c = db();
    // The administrator, an attendance-only clerk and a door manager.
    add(c, "boss", "boss@example.com");
    // id_of() opens a second connection, so the account row must already be committed; add() runs
    // outside a transaction, which ensures that.
    ASSERT_TRUE(auth::ensure_super_admin_group(c, id_of("boss")));
    // No e-mail on purpose: this account shows who may sign in remotely with the password alone.
    add(c, "clerk", "");
    auto att = db::insert_group(c, "考勤", "", "", {"attendance"});
    ASSERT_TRUE(c.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                          id_of("clerk"), *att));
    // The mixed-case address is the user name while the email column stays empty, so a test can
    // tell which of the two the code is mailed to and in which spelling.
    add(c, "Door@Example.com", "");
    auto door = db::insert_group(c, "門禁", "", "", {"roveva"});
    ASSERT_TRUE(c.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                          id_of("Door@Example.com"), *door));
    // Must follow the group memberships, since the accounts are inserted as 'viewer' and their
    // roles are worked out from the groups.
    ASSERT_TRUE(db::recompute_account_roles(c));
  }

  // Opens a fresh connection on each call, so a test reads what the routes have committed. EXPECT
  // is used because the fatal ASSERT macros need a function returning void.
  db::Connection db() {
    auto c = db::open_database(db_path);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  void add(db::Connection& c, const std::string& name, const std::string& email) {
    ASSERT_TRUE(c.execute(
        "INSERT INTO auth_accounts(username,password_hash,role,email) VALUES(?1,?2,'viewer',?3)",
        name, hash_once(), email));
  }
  std::int64_t id_of(const std::string& name) {
    auto c = db::open_database(db_path);
    return *c->query_value<std::int64_t>("SELECT id FROM auth_accounts WHERE username=?1", name);
  }
  // A failing query yields -1, which cannot be mistaken for a count of 0 in the checks that expect
  // no rows.
  std::int64_t count(const std::string& sql) {
    auto c = db();
    auto v = c.query_value<std::int64_t>(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }
  void run(const std::string& sql) {
    auto c = db();
    ASSERT_TRUE(c.execute(sql)) << sql;
  }
  // Starts from the registered state each time, so changes do not add up between calls. An empty
  // change restores the default state.
  void cloud_state(const std::function<void(json&)>& change) {
    json s = test::registered_cloud_state();
    change(s);
    test::write_cloud_state(db_path, s);
  }

  // Writes the HTTP request by hand and passes it through the tunnel router with this fixture's
  // database and hosts. The cookie argument is a complete "name=value"; the form headers are added
  // for POST alone.
  RawResponse tunnel(std::string_view method, std::string_view path, std::string_view body,
                     const std::string& cookie = {}, const std::string& host = kHost,
                     std::string origin = {}) {
    // The default origin stays on the first host even when the Host header names the second one.
    if (origin.empty()) origin = "https://" + std::string(kHost);
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nOrigin: {}\r\n", method, path, host, origin);
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    if (method == "POST")
      req += fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n",
                         body.size());
    req += "\r\n";
    req += body;
    return test::through_tunnel(db_path, hosts, req);
  }
  // Sends the first step of a sign-in. Name and password go in as they stand, so callers must not
  // use characters with a meaning in forms, such as & or %.
  RawResponse login(const std::string& name, const std::string& cookie = {},
                    const std::string& host = kHost, const std::string& password = kPassword) {
    return tunnel("POST", "/api/auth/login", fmt::format("username={}&password={}", name, password),
                  cookie, host);
  }
  // The host makes up the code itself and hands it to the cloud for mailing, so the test reads it
  // from the latest recorded request. At least one mail must have been asked for before, as back()
  // needs an element.
  std::string last_code() { return cloud.bodies("/api/v1/mail-code").back()["code"]; }
  // Parsing is set not to throw: an answer that is no JSON object, or has no msg, comes back as
  // its raw body, which makes a failed comparison readable.
  static std::string msg(const RawResponse& r) {
    auto doc = json::parse(r.body, nullptr, false);
    return doc.is_object() && doc.contains("msg") ? doc["msg"].get<std::string>() : r.body;
  }
};

using RemoteLogin = RemoteFixture;

// Walks through password, mailed code and trusted device in one go, since the later checks need
// the device cookie from the earlier steps and its age on the fake clock.
TEST_F(RemoteLogin, CodeThenSessionThenTrustedDevice) {
  RawResponse first = login("boss");
  ASSERT_EQ(first.status, "200 OK") << first.body;
  EXPECT_EQ(first.body, R"({"ok":true,"code_required":true,"remember_days":30})");
  // Everything after the first semicolon is compared. Browsers accept the __Host- prefix only with
  // Secure, Path=/ and no Domain, so a change to these attributes would make them drop the cookie.
  // The challenge lasts 600 s, ten minutes.
  EXPECT_EQ(first.header("Set-Cookie").substr(first.header("Set-Cookie").find(';')),
            "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=600");
  const std::string challenge = cookies_of(first)["__Host-veko_roveva_challenge"];
  ASSERT_EQ(cloud.bodies("/api/v1/mail-code").size(), 1u);
  EXPECT_EQ(cloud.bodies("/api/v1/mail-code")[0]["email"], "boss@example.com");

  RawResponse done = tunnel("POST", "/api/auth/login-code", "code=" + last_code() + "&remember=1",
                            "__Host-veko_roveva_challenge=" + challenge);
  ASSERT_EQ(done.status, "200 OK") << done.body;
  EXPECT_EQ(done.body, R"({"ok":true})");
  auto set = cookies_of(done);
  ASSERT_EQ(set.count("__Host-veko_roveva_remote"), 1u);
  EXPECT_EQ(set["__Host-veko_roveva_challenge"], "");
  const std::string device = set["__Host-veko_roveva_device"];
  ASSERT_EQ(device.size(), 64u);
  // The answer sets several cookies, so the headers are searched for the session cookie. Secure
  // has to be its last attribute, unlike in the challenge cookie, where SameSite and Max-Age
  // follow.
  bool secure_session = false;
  for (const auto& [name, value] : done.headers)
    if (value.starts_with("__Host-veko_roveva_remote=") && value.ends_with("; Secure")) secure_session = true;
  EXPECT_TRUE(secure_session);
  RawResponse me = tunnel("GET", "/api/auth/me", "", "__Host-veko_roveva_remote=" + set["__Host-veko_roveva_remote"]);
  EXPECT_EQ(me.status, "200 OK") << me.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='login_remote' AND outcome='ok'"), 1);

  const std::string trusted = "__Host-veko_roveva_device=" + device;
  // Asks the cloud peer anew on each call, so the number is current wherever it is used below.
  auto mails = [&] { return cloud.bodies("/api/v1/mail-code").size(); };
  // With the device cookie the password alone opens the session, and the mail count stays at 1.
  RawResponse again = login("boss", trusted);
  EXPECT_EQ(again.body, R"({"ok":true})");
  EXPECT_EQ(mails(), 1u);

  // Not under the other public host name.
  EXPECT_EQ(json::parse(login("boss", trusted, kSecondHost).body)["code_required"], true);
  // The second mail proves that a code really went out, so the device cookie was not honoured
  // there.
  EXPECT_EQ(mails(), 2u);

  // A lower remember_days shortens the trust already given.
  fake.advance(std::chrono::hours(47));
  // The device is now 47 hours old: inside 2 days (48 h) but beyond 1 day (24 h). The limit in
  // force at sign-in decides, not the one in force when trust was given, and the successful login
  // between the two settings does not restart the age.
  cloud_state([](json& s) { s["remote_login"] = {{"remember_days", 2}}; });
  EXPECT_EQ(login("boss", trusted).body, R"({"ok":true})");
  cloud_state([](json& s) { s["remote_login"] = {{"remember_days", 1}}; });
  EXPECT_EQ(json::parse(login("boss", trusted).body)["remember_days"], 1);

  // Expiry of the device row itself.
  cloud_state([](json&) {});
  // 47 h plus 29 days (696 h) makes 743 h, past the 720 h of the default 30 days.
  fake.advance(std::chrono::hours(24 * 29));
  EXPECT_EQ(json::parse(login("boss", trusted).body)["code_required"], true);
}

// Covers two ways in which no trusted device is left: a new password hash removes the stored ones,
// and a remember_days of 0 stops new ones from being stored.
TEST_F(RemoteLogin, PasswordChangeEndsTrustAndRememberZeroKeepsNone) {
  RawResponse first = login("boss");
  const std::string challenge = "__Host-veko_roveva_challenge=" + cookies_of(first)["__Host-veko_roveva_challenge"];
  // "true" is accepted for remember as well as the "1" used elsewhere.
  RawResponse done = tunnel("POST", "/api/auth/login-code", "code=" + last_code() + "&remember=true", challenge);
  const std::string trusted = "__Host-veko_roveva_device=" + cookies_of(done)["__Host-veko_roveva_device"];
  ASSERT_EQ(count("SELECT COUNT(*) FROM auth_remote_devices"), 1);
  {
    auto c = db();
    // Hashes the same password again, so login() still works afterwards. A bare SQL update with no
    // route involved is enough to remove the device rows.
    ASSERT_TRUE(c.execute("UPDATE auth_accounts SET password_hash=?1 WHERE username='boss'",
                          *auth::hash_password(kPassword)));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_remote_devices"), 0);
  EXPECT_EQ(json::parse(login("boss", trusted).body)["code_required"], true);

  // With 0 days the mailed code is still demanded, and the remember=1 sent with it is ignored: the
  // session opens, but there is no device cookie and no row.
  cloud_state([](json& s) { s["remote_login"] = {{"remember_days", 0}}; });
  RawResponse zero = login("boss");
  EXPECT_EQ(json::parse(zero.body)["remember_days"], 0);
  RawResponse in = tunnel("POST", "/api/auth/login-code", "code=" + last_code() + "&remember=1",
                          "__Host-veko_roveva_challenge=" + cookies_of(zero)["__Host-veko_roveva_challenge"]);
  EXPECT_EQ(in.body, R"({"ok":true})");
  EXPECT_EQ(cookies_of(in).count("__Host-veko_roveva_device"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_remote_devices"), 0);
}

// A challenge allows five attempts. Malformed codes use them up like wrong ones, so the limit
// cannot be stretched by sending bad shapes.
TEST_F(RemoteLogin, FifthWrongCodeEndsTheChallenge) {
  RawResponse first = login("boss");
  const std::string challenge = "__Host-veko_roveva_challenge=" + cookies_of(first)["__Host-veko_roveva_challenge"];
  const std::string right = last_code();
  // The code is random, so a fixed wrong value could by chance be the right one. "000000" is used
  // unless it is the code itself.
  const std::string wrong = right == "000000" ? "111111" : "000000";
  // Three wrong codes of proper shape, one with five digits and one with a letter in sixth place:
  // five attempts in total.
  const std::string shapes[] = {wrong, "12345", "12345a", wrong, wrong};
  for (const auto& code : shapes) {
    RawResponse r = tunnel("POST", "/api/auth/login-code", "code=" + code, challenge);
    EXPECT_EQ(r.status, "401 Unauthorized") << code;
    EXPECT_EQ(r.body, R"({"ok":false,"msg":"驗證碼不正確"})") << code;
  }
  // The fifth wrong answer deletes the challenge but still reads like the four before it. The next
  // request is the one that tells the page to start over.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_remote_challenges"), 0);
  // Even the right code is of no use once the row is gone.
  RawResponse late = tunnel("POST", "/api/auth/login-code", "code=" + right, challenge);
  EXPECT_EQ(late.status, "401 Unauthorized");
  EXPECT_EQ(late.body, R"({"ok":false,"msg":"驗證碼已失效，請重新登入","restart_login":true})");
  // Five, not six: the late attempt found no challenge and is not recorded as a denied code.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE outcome='code_denied'"), 5);
}

// Whether a code is needed depends on what the account may do. The attendance clerk gets in
// without an address, the door manager is sent a code, and the administrator without an address is
// turned away.
TEST_F(RemoteLogin, AccountsWithoutMailBoundPermissionsAndWithout) {
  RawResponse clerk = login("clerk");
  EXPECT_EQ(clerk.body, R"({"ok":true})");
  const std::string token = cookies_of(clerk)["__Host-veko_roveva_remote"];
  // The database holds a hash of the token rather than the token, so the cookie has to be hashed
  // the same way to find its row. The kind is part of that call and marks a session opened by
  // password alone.
  const Digest d = auth::hash_token(auth::TokenKind::remote_password, token);
  auto c = db();
  EXPECT_EQ(*c.query_value<std::int64_t>(
                "SELECT COUNT(*) FROM auth_sessions WHERE token_hash=?1",
                db::Blob{std::span<const std::uint8_t>(d.data(), d.size())}),
            1);
  EXPECT_EQ(cloud.bodies("/api/v1/mail-code").size(), 0u);

  // An e-mail-shaped login name receives the code.
  EXPECT_EQ(json::parse(login("door@example.com").body)["code_required"], true);
  // The lower-case login finds the account, and the mail goes to the spelling stored in the user
  // name, as the email column is empty.
  EXPECT_EQ(cloud.bodies("/api/v1/mail-code").back()["email"], "Door@Example.com");

  // Unlike the door manager, this user name is no address, so once the column is empty there is
  // nowhere to send a code.
  run("UPDATE auth_accounts SET email='' WHERE username='boss'");
  RawResponse none = login("boss");
  EXPECT_EQ(none.status, "403 Forbidden");
  EXPECT_EQ(msg(none), "此帳號沒有 Email。請先從內網登入，依畫面補上 Email。");
}

// Wrong passwords count towards a block. A mail that cannot be sent must leave no challenge
// behind, since its code would reach nobody.
TEST_F(RemoteLogin, WrongPasswordsBlockAndMailFailuresLeaveNoChallenge) {
  for (int i = 0; i < 5; ++i) {
    RawResponse r = login("boss", {}, kHost, "wrong password x");
    EXPECT_EQ(r.status, "401 Unauthorized");
    EXPECT_EQ(msg(r), "帳號或密碼錯誤");
    // Each gap is 14 minutes, just short of the 15 that would restart the count, so the five
    // failures add up although they are spread over 56 minutes.
    fake.advance(std::chrono::minutes(14));
  }
  // The password is right this time. The block of 15 minutes began with the fifth failure 14
  // minutes ago, so one minute is still to run.
  RawResponse blocked = login("boss");
  EXPECT_EQ(blocked.status, "429 Too Many Requests");
  EXPECT_EQ(blocked.body, R"({"ok":false,"msg":"外網登入嘗試次數過多，請於 15 分鐘後再試","restart_login":true})");
  fake.advance(std::chrono::minutes(15));

  // A refusal by the cloud service carries its own text, and that text is shown to the user; with
  // no answer at all, the host supplies a message of its own.
  cloud.set("/api/v1/mail-code", CloudPeer::Mode::refuse, "寄信額度已滿");
  RawResponse refused = login("boss");
  EXPECT_EQ(refused.status, "503 Service Unavailable");
  EXPECT_EQ(msg(refused), "寄信額度已滿");
  cloud.set("/api/v1/mail-code", CloudPeer::Mode::silence);
  EXPECT_EQ(msg(login("boss")), "無法連線雲端服務，請確認這台電腦可以上網");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_remote_challenges"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE outcome='mail_failed'"), 2);
}

// When the cloud refuses to mail because the host's own address is unconfirmed, the login is
// parked under a separate cookie until that address is verified, and then continues without asking
// for the password again.
TEST_F(RemoteLogin, SiteEmailCheckComesFirst) {
  cloud.set("/api/v1/mail-code", CloudPeer::Mode::email_verification_required);
  cloud.set("/api/v1/verify-email", CloudPeer::Mode::refuse, "驗證碼錯誤");
  RawResponse first = login("boss");
  ASSERT_EQ(first.status, "200 OK") << first.body;
  EXPECT_EQ(first.body,
            R"({"ok":true,"site_email_required":true,"msg":"這台主機的雲端 Email 還沒驗證，驗證碼已寄到 s***@example.com。輸入後就會繼續登入。"})");
  // The first answer already triggers a mail to the site address, while no login challenge exists
  // yet.
  EXPECT_EQ(cloud.bodies("/api/v1/resend-code").size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_remote_challenges"), 0);
  const std::string pending = "__Host-veko_roveva_site_email=" + cookies_of(first)["__Host-veko_roveva_site_email"];

  RawResponse resend = tunnel("POST", "/api/auth/login-site-email", "action=resend", pending);
  EXPECT_EQ(resend.body, R"({"ok":true,"msg":"已完成"})");
  // Without the cookie there is no pending login to attach the request to, and the answer is the
  // same as for one that ran out.
  EXPECT_EQ(tunnel("POST", "/api/auth/login-site-email", "action=resend", "").body,
            R"({"ok":false,"msg":"驗證已逾時，請重新輸入密碼登入"})");
  // The cloud's refusal text is passed on for four attempts. The fifth ends the pending login and
  // replaces that text with an order to start again.
  for (int i = 0; i < 4; ++i) {
    RawResponse r = tunnel("POST", "/api/auth/login-site-email", "action=verify&code=123456", pending);
    EXPECT_EQ(r.status, "400 Bad Request");
    EXPECT_EQ(msg(r), "驗證碼錯誤");
  }
  RawResponse fifth = tunnel("POST", "/api/auth/login-site-email", "action=verify&code=123456", pending);
  EXPECT_EQ(fifth.body, R"({"ok":false,"msg":"驗證碼已失效，請重新登入","restart_login":true})");

  // Confirmed, and the account's address is the site's in other letter case:
  // signed in without a second code.
  RawResponse again = login("boss");
  const std::string next = "__Host-veko_roveva_site_email=" + cookies_of(again)["__Host-veko_roveva_site_email"];
  cloud.set("/api/v1/verify-email", CloudPeer::Mode::accept);
  cloud_state([](json& s) { s["email"] = " BOSS@example.com "; });
  RawResponse in = tunnel("POST", "/api/auth/login-site-email", "action=verify&code=123456", next);
  EXPECT_EQ(in.body, R"({"ok":true})");
  EXPECT_EQ(cookies_of(in).count("__Host-veko_roveva_remote"), 1u);
  EXPECT_EQ(cloud.bodies("/api/v1/verify-email").back(), (json{{"code", "123456"}}));

  // Another site address: the login code follows.
  cloud_state([](json& s) { s["email"] = "office@example.com"; });
  RawResponse third = login("boss");
  const std::string cookie3 = "__Host-veko_roveva_site_email=" + cookies_of(third)["__Host-veko_roveva_site_email"];
  // Switched over only after the login was parked; otherwise login() would have gone straight to
  // the login code.
  cloud.set("/api/v1/mail-code", CloudPeer::Mode::accept);
  // No action is sent: a code on its own is taken as a request to verify.
  RawResponse code = tunnel("POST", "/api/auth/login-site-email", "code=654321", cookie3);
  EXPECT_EQ(code.body, R"({"ok":true,"code_required":true,"remember_days":30})");

  // A site without a contact address registers the account's address.
  cloud.set("/api/v1/mail-code", CloudPeer::Mode::email_verification_required);
  // With no site address to verify, the account's own is sent to the contact service, which is why
  // the masked text now begins with b instead of s.
  cloud_state([](json& s) { s["email"] = ""; });
  RawResponse contact = login("boss");
  EXPECT_NE(contact.body.find("b***@example.com"), std::string::npos) << contact.body;
  EXPECT_EQ(cloud.bodies("/api/v1/contact").back()["email"], "boss@example.com");
}

// The local router must not offer the second-step routes, neither directly nor for requests
// relayed by a proxy, because they belong to the tunnel's sign-in.
TEST(RemoteLoginLocal, SecondStepRoutesDoNotExistLocally) {
  test::TestServer server;
  for (const char* path : {"/api/auth/login-code", "/api/auth/login-site-email"}) {
    // The Origin is the server's own, so the 404 speaks about the route and not about the sender.
    RawResponse r = test::exchange(
        server.port(), test::simple_request("POST", path, server.port(),
                                            fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port()),
                                            "code=123456"));
    EXPECT_EQ(r.status, "404 Not Found") << path;
    EXPECT_EQ(r.body, R"({"ok":false,"msg":"沒有這個功能"})") << path;
  }
  // Also through the trusted reverse proxy.
  ::setenv("VEKO_ROVEVA_TRUSTED_PROXY", "127.0.0.3", 1);
  ::setenv("VEKO_ROVEVA_PUBLIC_HOST", "veko.example.com", 1);
  // Written by hand to carry the forwarding headers and to come from the proxy's loopback address.
  // The Content-Length of 11 matches "code=123456" and must change with it.
  RawResponse proxied = test::exchange(
      server.port(),
      "POST /api/auth/login-code HTTP/1.1\r\nHost: veko.example.com\r\nX-Forwarded-Proto: https\r\n"
      "X-Forwarded-Host: veko.example.com\r\nX-Forwarded-For: 203.0.113.9\r\n"
      "Origin: https://veko.example.com\r\nContent-Length: 11\r\n\r\ncode=123456",
      {.from = "127.0.0.3"});
  ::unsetenv("VEKO_ROVEVA_TRUSTED_PROXY");
  ::unsetenv("VEKO_ROVEVA_PUBLIC_HOST");
  EXPECT_EQ(proxied.status, "404 Not Found");
  EXPECT_EQ(proxied.body, R"({"ok":false,"msg":"沒有這個功能"})");

  // The support route does exist locally, but answers with a plain-text pointer to the central
  // console instead of a 404.
  RawResponse support = test::exchange(
      server.port(), test::simple_request("POST", "/api/auth/support", server.port(),
                                          fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port()),
                                          "ticket=x"));
  EXPECT_EQ(support.status, "403 Forbidden");
  EXPECT_EQ(support.body, "請從中央後台開啟遠端協助");
}

// The first character and the domain stay visible. The character is a whole one, not a byte: the
// Chinese sample takes three bytes in UTF-8. An empty local part gives just the stars, and text
// without @ is hidden completely.
TEST(RemoteLoginText, MaskedAddresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"boss@example.com", "b***@example.com"}, {"@x.tw", "***@x.tw"}, {"none", "***"},
               {"王@例.tw", "王***@例.tw"}};
  for (const auto& c : cases) EXPECT_EQ(auth::mask_email(c.in), c.out) << c.in;
}

// The failure counter of remote principals, against the clock.
TEST(RemoteLimits, WindowRestartsWithEveryFailure) {
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir;
  auto conn = db::open_database(dir.file("l.sqlite"));
  ASSERT_TRUE(conn);
  // A failure is charged to the user name and to the network address together, so both go into one
  // call.
  const std::string p[2] = {"remote:user:ann", "remote:ip:1.2.3.4"};
  // Four failures 14 minutes apart. The first will be 56 minutes old at the fifth, far beyond 15,
  // yet it still counts because no single gap reached 15 minutes.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(auth::record_remote_failure(*conn, p, 5, 15));
    fake.advance(std::chrono::minutes(14));
  }
  EXPECT_FALSE(*auth::login_blocked(*conn, p));
  ASSERT_TRUE(auth::record_remote_failure(*conn, p, 5, 15));
  EXPECT_TRUE(*auth::login_blocked(*conn, p));
  // The block ends at exactly 15 minutes, not one second later.
  fake.advance(std::chrono::minutes(15));
  EXPECT_FALSE(*auth::login_blocked(*conn, p));
  // A pause of the lock length restarts the count.
  const std::string q[2] = {"remote:user:bob", "remote:ip:5.6.7.8"};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(auth::record_remote_failure(*conn, q, 5, 15));
  fake.advance(std::chrono::minutes(15));
  // Would be the fifth failure if the earlier four still counted. After a pause of exactly 15
  // minutes the counter starts at 1, as the stored value shows.
  ASSERT_TRUE(auth::record_remote_failure(*conn, q, 5, 15));
  EXPECT_FALSE(*auth::login_blocked(*conn, q));
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT failures FROM auth_limits WHERE principal=?1", q[0]), 1);
  // A limit of 0 counts as 1.
  const std::string z[2] = {"remote:user:zed", "remote:ip:9.9.9.9"};
  ASSERT_TRUE(auth::record_remote_failure(*conn, z, 0, 15));
  EXPECT_TRUE(*auth::login_blocked(*conn, z));
}

}  // namespace
}  // namespace veko::web

namespace veko::web {
namespace {

// Password reset through the local router: the routes need no session.
class PasswordReset : public ::testing::Test {
 protected:
  // Declaration order matters: the server starts after the fake clock is in place and is stopped
  // before the clock is put back, so it works on test time throughout.
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TestServer server;
  CloudPeer cloud;

  void SetUp() override {
    test::write_cloud_state(server.database_path(), test::registered_cloud_state());
    auto c = db();
    // The parameter ?1 is used twice, so both accounts get the same hash. 'nomail' has no address
    // to send a code to.
    ASSERT_TRUE(c.execute(
        "INSERT INTO auth_accounts(username,password_hash,role,email) VALUES('ann',?1,'viewer','ann@example.com'),"
        "('nomail',?1,'viewer','')",
        hash_once()));
  }
  db::Connection db() {
    auto c = db::open_database(server.database_path());
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::int64_t count(const std::string& sql) {
    auto c = db();
    return c.query_value<std::int64_t>(sql).value_or(-1);
  }
  // Sends JSON, unlike the form bodies of the sign-in routes, with the server's own address as
  // Origin.
  RawResponse post(std::string_view path, const json& body) {
    return test::exchange(server.port(),
                          test::simple_request("POST", path, server.port(),
                                               fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port()),
                                               body.dump()));
  }
  // Checks that the status and text are the same whatever the name, then returns the token. A
  // start that is expected to fail has to use post() directly.
  std::string start(const std::string& name) {
    RawResponse r = post("/api/auth/reset/start", {{"username", name}});
    EXPECT_EQ(r.status, "200 OK") << r.body;
    json doc = json::parse(r.body);
    EXPECT_EQ(doc["msg"], "如果這個帳號有 Email，六位數驗證碼已寄出，請查看信箱。");
    return doc["token"];
  }
  // The default password has 18 characters, well above the minimum of 12, so tests of codes are
  // not stopped by the password rule.
  RawResponse finish(const std::string& token, const std::string& code,
                     const std::string& password = "brand new password") {
    return post("/api/auth/reset/finish", {{"token", token}, {"code", code}, {"password", password}});
  }
};

// The answer must not reveal whether an account exists: an unknown name and one without e-mail
// both get a token of the usual look, with no challenge behind it and no mail sent.
TEST_F(PasswordReset, StartAnswersAlikeAndMailsOnlyRealAddresses) {
  const std::string unknown = start("nobody");
  const std::string nomail = start("nomail");
  EXPECT_EQ(unknown.size(), 64u);
  EXPECT_NE(unknown, nomail);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_reset_challenges"), 0);
  EXPECT_EQ(cloud.bodies("/api/v1/mail-code").size(), 0u);
  // Both cases are audited alike, including the name that belongs to no account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='password_reset' AND outcome='no_email'"), 2);

  // Upper case finds the account 'ann', so names are matched without regard to case.
  start("ANN");
  ASSERT_EQ(cloud.bodies("/api/v1/mail-code").size(), 1u);
  json mail = cloud.bodies("/api/v1/mail-code")[0];
  EXPECT_EQ(mail["email"], "ann@example.com");
  EXPECT_EQ(mail["purpose"], "reset");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_reset_challenges"), 1);

  cloud.set("/api/v1/mail-code", CloudPeer::Mode::server_error);
  RawResponse failed = post("/api/auth/reset/start", {{"username", "ann"}});
  EXPECT_EQ(failed.status, "503 Service Unavailable");
  EXPECT_EQ(json::parse(failed.body)["msg"], "暫時無法重設密碼，請稍後再試");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_reset_challenges"), 0) << "the older one went, the new one too";
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE outcome='mail_failed'"), 1);

  // Five starts from one address block the sixth (each spelling counts for the name).
  RawResponse sixth = post("/api/auth/reset/start", {{"username", "x1"}});
  sixth = post("/api/auth/reset/start", {{"username", "x2"}});
  EXPECT_EQ(sixth.status, "429 Too Many Requests");
  EXPECT_EQ(json::parse(sixth.body)["msg"], "嘗試次數過多，請於 15 分鐘後再試");

  // The cloud state lies beside the database, and removing it makes the host unregistered. The
  // clock has not moved since the block, so getting 400 instead of 429 shows that registration is
  // checked first.
  std::remove((server.database_path().substr(0, server.database_path().rfind('/') + 1) + "cloud.json").c_str());
  RawResponse unregistered = post("/api/auth/reset/start", {{"username", "ann"}});
  EXPECT_EQ(unregistered.status, "400 Bad Request");
  EXPECT_EQ(json::parse(unregistered.body)["msg"],
            "這台主機沒有註冊雲端服務，不能寄信。請找其他管理者重設密碼。");
}

// Follows one token through bad passwords, wrong codes, expiry and success. The fake clock moves
// forward between the parts.
TEST_F(PasswordReset, FinishRules) {
  const std::string token = start("ann");
  const std::string code = cloud.bodies("/api/v1/mail-code").back()["code"];
  const std::string wrong = code == "000000" ? "111111" : "000000";

  // Eleven characters, one below the minimum. The code is right, and the failure count stays 0, so
  // a poor password does not cost an attempt.
  RawResponse short_pw = finish(token, code, "eleven char");
  EXPECT_EQ(short_pw.status, "400 Bad Request");
  EXPECT_EQ(json::parse(short_pw.body)["msg"], "登入密碼至少 12 個字元，最多 128 bytes");
  EXPECT_EQ(count("SELECT failures FROM auth_reset_challenges"), 0);

  // Badly shaped codes count like wrong ones: these four leave the counter at 4, and the next
  // wrong one deletes the challenge.
  for (const std::string& c : {wrong, std::string("12345"), std::string("12345a"), wrong}) {
    RawResponse r = finish(token, c);
    EXPECT_EQ(r.status, "401 Unauthorized") << c;
    EXPECT_EQ(json::parse(r.body)["msg"], "驗證碼不正確") << c;
  }
  EXPECT_EQ(count("SELECT failures FROM auth_reset_challenges"), 4);
  EXPECT_EQ(json::parse(finish(token, wrong).body)["msg"], "驗證碼不正確");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_reset_challenges"), 0);
  // The right code comes too late, and the text is the same as for an expired token.
  EXPECT_EQ(json::parse(finish(token, code).body)["msg"], "驗證碼已失效，請重新申請");

  // A token that expired a second ago.
  const std::string late = start("ann");
  const std::string late_code = cloud.bodies("/api/v1/mail-code").back()["code"];
  fake.advance(std::chrono::seconds(601));
  EXPECT_EQ(json::parse(finish(late, late_code).body)["msg"], "驗證碼已失效，請重新申請");

  // The right code: new password, sessions gone, the name free to sign in again.
  fake.advance(std::chrono::minutes(20));
  const std::string fresh = start("ann");
  const std::string fresh_code = cloud.bodies("/api/v1/mail-code").back()["code"];
  {
    auto c = db();
    // A planted session for the account. Its expiry of 9e9 lies far in the future, so if the row
    // is gone afterwards, the reset removed it.
    ASSERT_TRUE(c.execute(
        "INSERT INTO auth_sessions(token_hash,account_id,csrf,expires_at) SELECT x'01',id,'c',9e9 "
        "FROM auth_accounts WHERE username='ann'"));
    // A sign-in block with ten minutes left. If the reset did not clear it, the login further down
    // would be refused.
    ASSERT_TRUE(c.execute(
        "INSERT INTO auth_limits(principal,failures,window_start,blocked_until) VALUES('user:ann',5,?1,?2)",
        fake.now_unix_ms() / 1000, fake.now_unix_ms() / 1000 + 600));
  }
  RawResponse ok = finish(fresh, fresh_code);
  EXPECT_EQ(ok.body, R"({"ok":true,"msg":"密碼已重設，請用新密碼登入。"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_limits WHERE principal IN ('user:ann','reset:user:ann')"), 0);
  // Proves the result from outside: the new password works at once. The plus signs stand for
  // blanks in the form body.
  RawResponse signed_in = test::exchange(
      server.port(), test::simple_request("POST", "/api/auth/login", server.port(),
                                          fmt::format("Origin: http://127.0.0.1:{}\r\n", server.port()),
                                          "username=ann&password=brand+new+password"));
  EXPECT_EQ(signed_in.status, "200 OK") << signed_in.body;
  // A token works once: after success even the same token and code are answered as expired.
  EXPECT_EQ(json::parse(finish(fresh, fresh_code).body)["msg"], "驗證碼已失效，請重新申請");
}

// Vendor support tickets through the tunnel.
class SupportTickets : public RemoteFixture {
 protected:
  // The base SetUp must run first, as it creates the database contents. The settings switch
  // support on and name the group whose permissions a support session gets.
  void SetUp() override {
    RemoteFixture::SetUp();
    auto c = db();
    auto group = db::insert_group(c, "協助", "", "", {"people"});
    ASSERT_TRUE(c.execute("INSERT INTO app_settings(key,value) VALUES('support_enabled','1'),"
                          "('support_group',?1)",
                          std::to_string(*group)));
  }
  std::int64_t now() const { return fake.now_unix_ms() / 1000; }
  // A valid ticket that the tests bend in one place. It was issued 10 s ago and runs for 610 s in
  // total. The number is written as 32 hex digits, so jti 1 becomes 31 zeros and a 1, and equal
  // numbers give equal ids.
  json claims(int jti = 1) const {
    return json{{"v", 1},           {"site_id", "site-7"},      {"host", kHost},
                {"operator", "tech@maker.tw"}, {"issued_at", now() - 10}, {"expires_at", now() + 600},
                {"session_seconds", 3600},     {"jti", fmt::format("{:032x}", jti)}};
  }
  // The browser posts a ticket from the cloud service's page, so the Origin is that service's and
  // not the host's own.
  RawResponse redeem(const std::string& ticket) {
    return tunnel("POST", "/api/auth/support", "ticket=" + ticket, {}, kHost, support_ticket_origin());
  }
  // A refused ticket is recorded without an actor and with a fixed target, so nothing from its
  // unverified content enters the audit log.
  std::int64_t denied() {
    return count("SELECT COUNT(*) FROM auth_audit WHERE action='support_login' AND actor_id IS NULL "
                 "AND target='invalid support ticket' AND outcome='denied'");
  }
};

TEST_F(SupportTickets, TicketOpensOneAuditedSession) {
  const std::string ticket = test::support_ticket(claims());
  RawResponse r = redeem(ticket);
  ASSERT_EQ(r.status, "200 OK") << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("遠端協助已開啟"), std::string::npos);
  const std::string token = cookies_of(r)["__Host-veko_roveva_remote"];
  // The lifetime of the cookie is the session_seconds of the ticket.
  EXPECT_NE(r.header("Set-Cookie").find("Max-Age=3600"), std::string::npos);
  // claims() returns the same jti again, as it depends on the number alone. The cloud is told this
  // id, so a ticket can be used up centrally.
  EXPECT_EQ(cloud.bodies("/api/v1/support/consume").back(), (json{{"nonce", claims()["jti"]}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_support_sessions"), 1);
  // The target names the operator from the ticket. The negative actor_id keeps support sessions
  // apart from the accounts of the site.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='support_login' AND outcome='ok' "
                  "AND target='tech@maker.tw' AND actor_id<0"),
            1);

  const std::string cookie = "__Host-veko_roveva_remote=" + token;
  json me = json::parse(tunnel("GET", "/api/auth/me", "", cookie).body);
  EXPECT_EQ(me["support"], true);
  // The permission comes from the configured group, not from the ticket, so the site decides what
  // support may do.
  EXPECT_EQ(me["permissions"], json({"people"}));
  // What the route answers does not matter here; the request is made for the audit row checked
  // next. That row holds the path without the query string.
  EXPECT_EQ(tunnel("GET", "/api/people/photos?users=1", "", cookie).status.empty(), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='support_request' AND "
                  "target='/api/people/photos' AND outcome='started' AND actor_id<0"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='support_request' AND target='/api/auth/me'"), 0);

  // The same ticket again: refused, on record, no second session.
  RawResponse replay = redeem(ticket);
  EXPECT_EQ(replay.status, "403 Forbidden");
  EXPECT_EQ(replay.body, "遠端協助通行證無效、已使用或已過期");
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_support_sessions"), 1);
  EXPECT_EQ(denied(), 1);

  // A session whose group is gone has no rights.
  run("DELETE FROM auth_groups WHERE name='協助'");
  json bare = json::parse(tunnel("GET", "/api/auth/me", "", cookie).body);
  EXPECT_EQ(bare["permissions"], json::array());
}

TEST_F(SupportTickets, RefusedTickets) {
  int jti = 100;
  // Makes a signed ticket with one change and a new jti each time, so a refusal comes from the
  // change and not from a ticket used before.
  auto with = [&](const std::function<void(json&)>& change) {
    json c = claims(++jti);
    change(c);
    return test::support_ticket(c);
  };
  const std::string invalid = "遠端協助通行證無效、已使用或已過期";
  // The bound is 20 s ago. Normal tickets, issued 10 s ago, pass; the one issued exactly 20 s ago
  // is refused, so the bound itself is excluded.
  run(fmt::format("INSERT INTO app_settings(key,value) VALUES('support_revoked_before','{}')", now() - 20));
  // Many cases sit just past a limit, such as 1801 s against the 1800 s allowed below, so a limit
  // that shifts by one is noticed. The host is compared with its exact letter case, although host
  // names normally ignore it.
  struct Case {
    std::string name, ticket, msg;
  } cases[] = {
      {"1801 s long", with([&](json& c) { c["expires_at"] = c["issued_at"].get<std::int64_t>() + 1801; }), invalid},
      {"59 s session", with([](json& c) { c["session_seconds"] = 59; }), invalid},
      {"86401 s session", with([](json& c) { c["session_seconds"] = 86401; }), invalid},
      {"jti of 31", with([](json& c) { c["jti"] = std::string(31, 'a'); }), invalid},
      {"jti of 33", with([](json& c) { c["jti"] = std::string(33, 'a'); }), invalid},
      {"jti with g", with([](json& c) { c["jti"] = std::string(31, 'a') + "g"; }), invalid},
      {"operator without at", with([](json& c) { c["operator"] = "tech"; }), invalid},
      {"operator with blank", with([](json& c) { c["operator"] = "te ch@maker.tw"; }), invalid},
      {"other site", with([](json& c) { c["site_id"] = "site-8"; }), invalid},
      {"host in other case", with([](json& c) { c["host"] = "SITE.example.net"; }), invalid},
      {"version 2", with([](json& c) { c["v"] = 2; }), invalid},
      {"issued in the future", with([&](json& c) { c["issued_at"] = now() + 31; }), invalid},
      {"issued before support was switched off", with([&](json& c) { c["issued_at"] = now() - 20; }), invalid},
      {"bad signature", test::sign_central_token(claims(7).dump(), "Other\n"), invalid},
      {"too long", std::string(4097, 'a'), invalid},
  };
  for (const auto& c : cases) {
    RawResponse r = redeem(c.ticket);
    EXPECT_EQ(r.status, "403 Forbidden") << c.name;
    EXPECT_EQ(r.body, c.msg) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // One audit row per case: even a ticket that is too long or wrongly signed leaves a trace.
  EXPECT_EQ(denied(), static_cast<std::int64_t>(std::size(cases)));

  // 1800 s is allowed.
  EXPECT_EQ(redeem(with([&](json& c) { c["expires_at"] = c["issued_at"].get<std::int64_t>() + 1800; })).status,
            "200 OK");

  // From here on the tickets are valid and something else refuses them. The reasons differ in
  // wording so the operator can tell them apart.
  cloud.set("/api/v1/support/consume", CloudPeer::Mode::refuse, "通行證已被撤銷");
  EXPECT_EQ(redeem(with([](json&) {})).body, "通行證已被撤銷");
  // If the cloud cannot confirm that the ticket is unused, the session is not opened.
  cloud.set("/api/v1/support/consume", CloudPeer::Mode::silence);
  EXPECT_EQ(redeem(with([](json&) {})).body, "無法連線雲端服務，請確認這台電腦可以上網");
  cloud.set("/api/v1/support/consume", CloudPeer::Mode::accept);
  // The cloud accepts again at this point, so the refusal comes from the site's own switch.
  run("UPDATE app_settings SET value='0' WHERE key='support_enabled'");
  EXPECT_EQ(redeem(with([](json&) {})).body, "客戶已關閉廠商遠端協助");
  run("UPDATE app_settings SET value='1' WHERE key='support_enabled'");
  cloud_state([](json& s) { s["remote_blocked"] = true; });
  EXPECT_EQ(redeem(with([](json&) {})).body, "案場未開放遠端連線");
  // The one session belongs to the 1800 s ticket; none of the refusals left another behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_support_sessions"), 1);

  // Only the cloud service's origin may post a ticket from another site.
  cloud_state([](json&) {});
  // The ticket is valid and the cloud state is back to normal, so the Origin alone causes the
  // refusal. It is answered as JSON by the general origin check, not with the plain text of the
  // ticket route.
  RawResponse foreign = tunnel("POST", "/api/auth/support", "ticket=" + with([](json&) {}), {}, kHost,
                               "https://evil.example.com");
  EXPECT_EQ(foreign.status, "403 Forbidden");
  EXPECT_EQ(msg(foreign), "請從本機管理頁面重新操作");
}

}  // namespace
}  // namespace veko::web
