/*
 * Gets test clients past sign-in by talking to the server over raw HTTP. Both setup and sign-in
 * end in signed_in(), which takes the session cookie from the answer, asks for the CSRF token and
 * puts both into a SignedClient. Accounts other than the first are written straight into the
 * server's database and then sign in by the normal route.
 */
#include "support/http/accounts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/auth_services.h"
#include "db/open.h"

namespace veko::test {
namespace {

RawResponse send(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                 const std::string& cookie, const std::string& csrf) {
  // The Origin names the server's own address, as a browser would for a page of the same site.
  std::string extra = fmt::format("Origin: http://127.0.0.1:{}\r\n", port);
  if (body.starts_with("{")) extra += "Content-Type: application/json\r\n";
  if (!cookie.empty()) extra += "Cookie: " + cookie + "\r\n";
  if (!csrf.empty()) extra += "X-CSRF-Token: " + csrf + "\r\n";
  return test::exchange(port, simple_request(method, target, port, extra, body));
}

std::string cookie_pair(const RawResponse& r) {
  const std::string v = r.header("Set-Cookie");
  // Keeps only name=value: "sid=abc; Path=/" becomes "sid=abc", the form a Cookie header needs.
  return v.substr(0, v.find(';'));
}

SignedClient signed_in(std::uint16_t port, const RawResponse& login) {
  EXPECT_EQ(login.status, "200 OK") << login.body;
  const std::string cookie = cookie_pair(login);
  const RawResponse me = send(port, "GET", "/api/auth/me", {}, cookie, {});
  const auto at = me.body.find("\"csrf\":\"");
  EXPECT_NE(at, std::string::npos) << me.body;
  // Skips the 8 characters of "csrf":" and takes the 64 after them as the token. EXPECT does not
  // stop the function, so a missing token must fall back to "".
  return SignedClient(port, cookie, at == std::string::npos ? "" : me.body.substr(at + 8, 64));
}

}  // namespace

RawResponse SignedClient::get(std::string_view target) const { return send(port_, "GET", target, {}, cookie_, {}); }

RawResponse SignedClient::post(std::string_view target, std::string_view body) const {
  return send(port_, "POST", target, body, cookie_, csrf_);
}

SignedClient setup_first_admin(const TestServer& server) { return setup_first_admin(server.port()); }

SignedClient setup_first_admin(std::uint16_t port) {
  // Doubled braces are how fmt writes a literal brace; only the password is filled in.
  const std::string body = fmt::format(
      R"({{"purpose":"standalone","terms":"2026-11-13","username":"boss","password":"{}","email":""}})",
      kTestAdminPassword);
  return signed_in(port, send(port, "POST", "/api/auth/setup", body, {}, {}));
}

SignedClient sign_in_account(const TestServer& server, const std::string& name,
                             const std::vector<std::string>& permissions, const std::vector<std::string>& denied) {
  auto c = db::open_database(server.database_path());
  EXPECT_TRUE(c);
  auto group = db::insert_group(*c, "g-" + name, "", "", permissions);
  EXPECT_TRUE(group);
  for (const auto& item : denied) {
    EXPECT_TRUE(c->execute("INSERT INTO auth_group_denied(group_id,item) VALUES(?1,?2)", *group, item));
  }
  // Copying the hash of "boss" gives the new account the same password, so the sign-in below can
  // use kTestAdminPassword.
  auto hash = c->query_value<std::string>("SELECT password_hash FROM auth_accounts WHERE username='boss'");
  EXPECT_TRUE(hash);
  EXPECT_TRUE(c->execute("INSERT INTO auth_accounts(username,password_hash,role) VALUES(?1,?2,'viewer')", name,
                         hash.value_or("")));
  // Read before the next insert, which would change the last row id.
  const std::int64_t id = c->last_insert_rowid();
  // An account without permissions is not put into its group, although the group exists.
  if (!permissions.empty()) {
    EXPECT_TRUE(c->execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)", id, *group));
  }
  // Runs after the membership is stored, so that the recomputation can take it into account.
  EXPECT_TRUE(db::recompute_account_roles(*c));
  const std::string body = fmt::format("username={}&password={}", name, kTestAdminPassword);
  return signed_in(server.port(), send(server.port(), "POST", "/api/auth/login", body, {}, {}));
}

}  // namespace veko::test
