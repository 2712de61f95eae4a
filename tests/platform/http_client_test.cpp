/*
 * Tests the HTTP client against scripted peers on the loopback address, so no outside network is
 * needed. The peers record what they receive, which lets the tests check the answer as well as
 * whether a request was sent at all. Covered are the error codes, the body cap, the address check,
 * name resolution and the optional rejection of error statuses. Seams swaps in a name table and a
 * connector, so a public host name can be tested while the traffic stays local.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "support/http/scripted_peer.h"
#include "support/ports.h"

namespace veko::platform {
namespace {

using test::PeerReply;
using test::PeerRequest;
using test::ScriptedPeer;
using namespace std::chrono_literals;

// The peer echoes the body and the token header, so one answer proves that both arrived. Looking
// up "x-seen" also shows that header names match regardless of case.
TEST(HttpClient, PostsBodyAndHeadersAndReadsAnswer) {
  ScriptedPeer peer([](const PeerRequest& r) {
    return PeerReply::http(201, "{\"got\":\"" + r.body + "\"}", "application/json", {{"X-Seen", r.header("X-Token")}});
  });
  HttpRequest req;
  req.method = "POST";
  req.url = peer.base_url() + "/api/v1/notify?x=1";
  req.headers = {{"X-Token", "abc"}, {"Content-Type", "application/json"}};
  req.body = "hello";
  auto res = http_request(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"got\":\"hello\"}");
  EXPECT_EQ(res->header("x-seen"), "abc");
  const auto log = peer.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/v1/notify?x=1");
  // A client that announces Expect: 100-continue may hold its body back until the server responds,
  // so the header must not carry a value.
  EXPECT_EQ(log[0].header("Expect"), "");
}

// The Location names a local file. Getting the 302 back with one request counted shows that the
// target was left to the caller.
TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  ScriptedPeer peer([](const PeerRequest&) {
    return PeerReply::http(302, "", "", {{"Location", "file:///etc/passwd"}});
  });
  auto res = http_get(peer.base_url() + "/", 2s, 1024);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(peer.request_count(), 1u);
}

// Each failure carries a code callers can branch on. The 5000-byte answer exceeds its cap of 4096,
// the silent peer outlasts the 300 ms limit, and the closed port has no listener.
TEST(HttpClient, Refusals) {
  ScriptedPeer big([](const PeerRequest&) { return PeerReply::http(200, std::string(5000, 'x')); });
  ScriptedPeer slow([](const PeerRequest&) { return PeerReply{.raw = "", .delay = 0ms, .silent = true}; });
  struct Case {
    std::string url;
    std::size_t max_body;
    std::string code;
  } cases[] = {
      {"file:///etc/passwd", 1024, "scheme"},
      {"ftp://127.0.0.1/x", 1024, "scheme"},
      {big.base_url() + "/", 4096, "too_large"},
      {slow.base_url() + "/", 1024, "timeout"},
      {"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/", 1024, "connect"},
  };
  for (const auto& c : cases) {
    auto res = http_get(c.url, 300ms, c.max_body);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().code, c.code) << c.url << ": " << res.error().message;
  }
}

// Together with the 5000-byte refusal above, this shows that the cap is inclusive.
TEST(HttpClient, BodyExactlyAtTheCapPasses) {
  ScriptedPeer peer([](const PeerRequest&) { return PeerReply::http(200, std::string(4096, 'y')); });
  auto res = http_get(peer.base_url() + "/", 2s, 4096);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body.size(), 4096u);
}

TEST(HttpClient, AddressCheckRefusesBeforeConnecting) {
  ScriptedPeer peer([](const PeerRequest&) { return PeerReply::http(200, "ok"); });
  HttpRequest req;
  req.url = peer.base_url() + "/";
  std::string asked;
  // The callback receives the numeric address before a connection is made, so returning false
  // leaves the peer with zero requests.
  req.allow_address = [&](const std::string& ip) {
    asked = ip;
    return false;
  };
  auto res = http_request(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, "address_refused");
  EXPECT_EQ(asked, "127.0.0.1");
  EXPECT_EQ(peer.request_count(), 0u);
}

// Installs the name table and the connector for one test.
struct Seams {
  // Both hooks stay installed beyond the call that sets them, so they are tied to this object's
  // lifetime.
  Seams(NameResolver table, Connector c) {
    set_test_name_table(std::move(table));
    set_test_connector(std::move(c));
  }
  // Empty functions remove the hooks. Otherwise later requests could call a connector that still
  // refers to locals of a finished test.
  ~Seams() {
    set_test_name_table({});
    set_test_connector({});
  }
};

TEST(HttpClient, ResolvedPublicAddressIsCheckedThenLedToTheLoopbackReceiver) {
  ScriptedPeer peer([](const PeerRequest& r) { return PeerReply::http(200, r.header("Host")); });
  std::vector<std::string> dialled;
  // Declared after peer and dialled, so the hooks are removed before the objects that the
  // connector captures are destroyed.
  Seams seams([](const std::string& host, IpFamily) -> Result<std::vector<std::string>> {
    if (host == "hooks.example.com") return std::vector<std::string>{"203.0.113.10"};
    return fail("unknown");
  },
              [&](const std::string& ip, std::uint16_t port) -> std::optional<std::pair<std::string, std::uint16_t>> {
                // Records the address the client meant to dial, then sends the connection to the
                // local peer instead.
                dialled.push_back(ip + ":" + std::to_string(port));
                return std::pair<std::string, std::uint16_t>{"127.0.0.1", peer.port()};
              });
  HttpRequest req;
  req.url = "http://hooks.example.com:8081/x";
  req.resolver = resolve_host_name;
  std::vector<std::string> checked;
  req.allow_address = [&](const std::string& ip) {
    checked.push_back(ip);
    return true;
  };
  auto res = http_request(req);
  ASSERT_TRUE(res) << res.error().message;
  // The Host header keeps the name and port from the URL, although the connection went elsewhere.
  EXPECT_EQ(res->body, "hooks.example.com:8081");
  EXPECT_EQ(checked, std::vector<std::string>{"203.0.113.10"});
  EXPECT_EQ(dialled, std::vector<std::string>{"203.0.113.10:8081"});

  req.allow_address = [](const std::string&) { return false; };  // the check runs with the connector in place
  auto refused = http_request(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "address_refused");
  EXPECT_EQ(peer.request_count(), 1u);

  // A resolver failure ends the request before dialling, with its text kept behind the "io: "
  // prefix. The count stays at the one earlier request.
  req.resolver = [](const std::string&, IpFamily) -> Result<std::vector<std::string>> { return fail("不允許"); };
  auto unresolved = http_request(req);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().code, "resolve");
  EXPECT_EQ(unresolved.error().message, "io: 不允許");
  EXPECT_EQ(peer.request_count(), 1u);
}

// By default a 404 is an ordinary answer. With the flag set, 400 to 599 become errors, while 302,
// 399 and 600 on either side still return normally. The peer reads status by reference, so
// changing it alters the next answer.
TEST(HttpClient, ErrorStatusesRejectedOnlyWhenAsked) {
  int status = 404;
  ScriptedPeer peer([&](const PeerRequest&) { return PeerReply::http(status, "no"); });
  HttpRequest req;
  req.url = peer.base_url() + "/";
  EXPECT_EQ(http_request(req).value().status, 404);
  req.reject_error_status = true;
  for (int s : {400, 404, 599}) {
    status = s;
    auto res = http_request(req);
    ASSERT_FALSE(res) << s;
    EXPECT_EQ(res.error().message, "http status: " + std::to_string(s));
    EXPECT_EQ(res.error().code, "http_status");
  }
  for (int s : {302, 399, 600}) {
    status = s;
    EXPECT_EQ(http_request(req).value().status, s);
  }
}

}  // namespace
}  // namespace veko::platform
