// The router's checks in order, on a real loopback listener.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/sha256.h"
#include "db/open.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/http/tunnel.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "web/http/slots.h"
#include "web/middleware/checks.h"
#include "web/middleware/companion.h"
#include "web/middleware/router.h"

namespace veko {
namespace {

using test::RawResponse;

// These bodies are compared byte for byte, and they also tell which check stopped a request.
// kNeedLogin means the request passed the host and origin checks and was stopped for having no
// session, while the two 403 bodies separate a refused Host from a refused Origin.
constexpr std::string_view kNeedLogin = R"({"ok":false,"msg":"請先登入"})";
constexpr std::string_view kHostRefused = R"({"ok":false,"msg":"Host 不受信任"})";
constexpr std::string_view kOriginRefused = R"({"ok":false,"msg":"請從本機管理頁面重新操作"})";

// Each header line in head_lines must bring its own CRLF. The one added here is the blank line
// that ends the header block, so a caller that already closed the block would send two stray bytes
// after it.
RawResponse send(std::uint16_t port, std::string_view head_lines, const test::ExchangeOptions& o = {}) {
  return test::exchange(port, std::string(head_lines) + "\r\n", o);
}

// Nobody is signed in here, so a 401 with kNeedLogin is the passing result for the host and origin
// rules. The mobile-key case gets past the origin rule too: it sends no Origin and still reaches
// its own 404 page.
TEST(Router, HostAndOriginChecks) {
  test::TestServer server;
  const auto port = server.port();
  // The port belongs to the check. The same address with port 1 is refused in the "other port"
  // case.
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  const std::string origin = fmt::format("Origin: http://127.0.0.1:{}\r\n", port);
  // Names and heads are owned strings because heads are put together at run time from the port.
  // Status and body can stay views, since they point at literals and constants that outlive the
  // array.
  struct Case {
    std::string name;
    std::string head;
    std::string_view status;
    std::string_view body;
  } cases[] = {
      {"localhost", fmt::format("GET /api/people HTTP/1.1\r\nHost: localhost:{}\r\n", port), "401 Unauthorized", kNeedLogin},
      {"127.0.0.1", "GET /api/people HTTP/1.1\r\n" + host, "401 Unauthorized", kNeedLogin},
      {"[::1]", fmt::format("GET /api/people HTTP/1.1\r\nHost: [::1]:{}\r\n", port), "401 Unauthorized", kNeedLogin},
      {"other port", "GET /api/people HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", "403 Forbidden", kHostRefused},
      {"foreign host", "GET /api/people HTTP/1.1\r\nHost: evil.example\r\n", "403 Forbidden", kHostRefused},
      {"no host", "GET /api/people HTTP/1.1\r\n", "403 Forbidden", kHostRefused},
      {"forwarded without the proxy",
       fmt::format("GET /api/people HTTP/1.1\r\nHost: localhost:{}\r\nX-Forwarded-For: 1.2.3.4\r\n", port),
       "403 Forbidden", kHostRefused},
      {"POST with origin", "POST /api/people HTTP/1.1\r\n" + host + origin, "401 Unauthorized", kNeedLogin},
      {"POST without origin", "POST /api/people HTTP/1.1\r\n" + host, "403 Forbidden", kOriginRefused},
      {"POST with foreign origin", "POST /api/people HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n",
       "403 Forbidden", kOriginRefused},
      {"POST same-origin fetch", "POST /api/people HTTP/1.1\r\n" + host + origin + "Sec-Fetch-Site: same-origin\r\n",
       "401 Unauthorized", kNeedLogin},
      {"POST cross-site fetch", "POST /api/people HTTP/1.1\r\n" + host + origin + "Sec-Fetch-Site: cross-site\r\n",
       "403 Forbidden", kOriginRefused},
      {"mobile-key opening without origin", "POST /d/0123/open HTTP/1.1\r\n" + host, "404 Not Found",
       "這把鑰匙已失效，請洽管理室"},
      {"root without a session", "GET /?view=people/list HTTP/1.1\r\n" + host, "401 Unauthorized", kNeedLogin},
  };
  for (const auto& c : cases) {
    const RawResponse r = send(port, c.head);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// The page path travels in the query of the sign-in address, so its slash must be escaped: /self
// becomes %2Fself.
TEST(Router, SelfRedirectsToSignIn) {
  test::TestServer server;
  const RawResponse r = test::exchange(server.port(), test::simple_request("GET", "/self", server.port()));
  EXPECT_EQ(r.status, "302 Found");
  EXPECT_EQ(r.header("Location"), "/login?return=%2Fself");
  EXPECT_EQ(r.body, "");
}

// The expected hardware code is worked out from the digest here, not copied from an answer, so the
// test pins both the input of the hash and the format of the code.
TEST(Router, HealthAnswersWithoutSession) {
  test::TempDir identity;
  std::ofstream(identity.file(".machine-id")) << "box-1\n";
  test::ScopedEnv env;
  // Set before the server is built, so the server finds the temporary identity from its first
  // request on. The ScopedEnv is declared before the server and so is destroyed after it.
  env.set("VEKO_ROVEVA_DATA_DIR", identity.path().string());
  // The code of the identity "box-1": the first eight digits of its digest.
  std::string code = sha256_hex(std::string("veko-machine-id-1\nbox-1")).substr(0, 8);
  // toupper is undefined for negative values, hence the cast to unsigned char. Decimal digits pass
  // through unchanged; hex letters become capitals.
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The eight digits are shown as two groups of four, so 1A2B3C4D would read 1A2B-3C4D.
  const std::string hw = code.substr(0, 4) + "-" + code.substr(4);
  test::TestServer server;
  const RawResponse r = test::exchange(server.port(), test::simple_request("GET", "/api/health", server.port()));
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The whole body is compared, so an added field or a changed field order fails here as well as a
  // wrong value.
  EXPECT_EQ(r.body,
            R"({"ok":true,"requires_setup":true,"remote":false,"reset":false,"mode":"continuous","version":"0.2.271","hw_code":")" +
                hw + R"("})");
  // With a query the route misses and the request needs a session.
  EXPECT_EQ(test::exchange(server.port(), test::simple_request("GET", "/api/health?x", server.port())).status,
            "401 Unauthorized");
}

TEST(Router, EveryAnswerCarriesTheFixedHeaderBlock) {
  test::TestServer server;
  const auto port = server.port();
  // The four requests end at different points: a served route, the session step, a header line
  // without a colon, and a refused host. The header block has to be added on all of these ways
  // out. The literals are wrapped in std::string because a braced list in a range-for needs one
  // element type.
  for (const std::string& request :
       {test::simple_request("GET", "/api/health", port), test::simple_request("GET", "/api/people", port),
        std::string("GET / HTTP/1.1\r\nbogus\r\n\r\n"), std::string("GET /x HTTP/1.1\r\nHost: evil\r\n\r\n")}) {
    const RawResponse r = test::exchange(port, request);
    // Without a parsed status there are no headers to compare, so the test ends here instead of
    // reporting eight more failures.
    ASSERT_FALSE(r.status.empty()) << request;
    EXPECT_EQ(r.header("Connection"), "close") << request;
    // Both sides count bytes, not characters. The four Chinese characters of the sign-in message
    // take 12 bytes in UTF-8.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << request;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << request;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << request;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << request;
    EXPECT_EQ(r.header("Referrer-Policy"), "same-origin") << request;
    EXPECT_EQ(r.header("X-Veko-Version"), "0.2.271") << request;
    // The beginning of the policy is compared, which leaves its later directives open.
    EXPECT_TRUE(r.header("Content-Security-Policy").starts_with("default-src 'self'; script-src 'self';")) << request;
  }
}

// The rule is tested twice. Over the wire, a request with a forwarded header already fails the
// host check and shows kHostRefused, so the companion code's own refusal is reached by calling
// serve_companion_request directly in the second half.
TEST(Router, CompanionEndpointsOnlyForDirectLocalCallers) {
  test::TestServer server;
  const auto port = server.port();
  constexpr std::string_view kLocalOnly = R"({"ok":false,"msg":"此狀態僅限本機讀取"})";
  struct Case {
    std::string name;
    std::string request;
    std::string from;
    std::string_view status;
    std::string_view body;  // "" = only the status is checked
  } cases[] = {
      {"status from 127.0.0.1", test::simple_request("GET", "/api/tray/status", port), "127.0.0.1", "200 OK", ""},
      {"status from 127.0.0.2", test::simple_request("GET", "/api/tray/status", port), "127.0.0.2", "200 OK", ""},
      {"status through a local proxy",
       test::simple_request("GET", "/api/tray/status", port, "X-Forwarded-Proto: http\r\n"), "127.0.0.1",
       "403 Forbidden", kHostRefused},
      {"preflight", test::simple_request("GET", "/api/tray/restart-preflight", port), "127.0.0.1", "200 OK",
       R"({"can_restart":true,"ok":true,"reason":""})"},
      {"preflight with any method", test::simple_request("PUT", "/api/tray/restart-preflight", port), "127.0.0.1",
       "200 OK", R"({"can_restart":true,"ok":true,"reason":""})"},
      {"prepare-close with GET is no companion request",
       test::simple_request("GET", "/api/tray/prepare-close", port), "127.0.0.1", "401 Unauthorized", kNeedLogin},
  };
  for (const auto& c : cases) {
    const RawResponse r = test::exchange(port, c.request, {.from = c.from});
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // Companion answers name the charset, unlike /api/health, which sends plain application/json.
    if (r.status == "200 OK") {
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    }
  }
  // The local-caller rule itself: a forwarded header or a non-loopback peer is refused.
  web::HttpRequest forwarded;
  forwarded.target = "/api/tray/status";
  forwarded.peer = web::SocketAddress::ipv4("127.0.0.1", 5000);
  forwarded.headers["forwarded"] = "for=1.2.3.4";
  // Each of the two requests keeps a single reason to be refused. The first has a loopback peer
  // but a forwarded header; this copy loses the header and gets a LAN peer instead. With both
  // faults in one request, one rule could break unnoticed.
  web::HttpRequest lan = forwarded;
  lan.headers.clear();
  lan.peer = web::SocketAddress::ipv4("192.168.1.20", 5000);
  test::TempDir dir;
  auto conn = db::open_database(dir.file("c.sqlite"));
  ASSERT_TRUE(conn.has_value());
  for (const auto* r : {&forwarded, &lan}) {
    auto answer = web::serve_companion_request(*r, *conn);
    // An empty optional would mean the request was not taken as a companion request. It has to be
    // taken and refused, and reading the answer below needs a value.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, "403 Forbidden");
    EXPECT_EQ(answer->body, kLocalOnly);
  }
}

// The listener hands out kConnectionSlots places. The test fills them all, checks that one more
// connection gets a ready-made 503, then frees one place and checks that service resumes.
TEST(Router, SixtyFifthConnectionIsTurnedAwayBusy) {
  test::TestServer server;
  std::vector<web::Fd> held;
  // These connections send nothing, so they stay open and keep their slots until their Fd is
  // destroyed.
  for (std::uint64_t i = 0; i < web::kConnectionSlots; ++i) held.push_back(test::connect_loopback(server.port()));
  // A finished connect does not mean the server has counted it yet. Without this wait the extra
  // request could still find a free slot and get 200.
  test::wait_slots_at_least(web::kConnectionSlots);

  const RawResponse busy = test::exchange(server.port(), test::simple_request("GET", "/api/health", server.port()));
  EXPECT_EQ(busy.status, "503 Service Unavailable");
  EXPECT_EQ(busy.header("Retry-After"), "2");
  EXPECT_EQ(busy.body, R"({"ok":false,"msg":"目前連線較忙，請稍後重試"})");
  EXPECT_EQ(busy.header("Content-Length"), std::to_string(busy.body.size()));

  held.pop_back();  // one served connection ends
  // The server notices the closed socket on its own thread. Asking before the count drops could
  // still give 503.
  test::wait_slots_below(web::kConnectionSlots);
  EXPECT_EQ(test::exchange(server.port(), test::simple_request("GET", "/api/health", server.port())).status, "200 OK");
}

using test::through_tunnel;

// Tunnel requests follow other rules than direct ones: the host must match the tunnel's, health
// reports remote, and companion endpoints are refused with a message of their own.
TEST(Router, TunnelRequests) {
  test::TempDir dir;
  const std::string db = dir.file("t.sqlite");
  const web::TunnelHosts tunnel{std::string("site.example.net"), ""};
  // Returns a complete request including the closing blank line, unlike the heads passed to send.
  auto get = [](std::string_view target, std::string_view host) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host);
  };

  // The capitals in the host show that the comparison with site.example.net ignores case.
  RawResponse health = through_tunnel(db, tunnel, get("/api/health", "SITE.example.net"));
  EXPECT_EQ(health.status, "200 OK");
  EXPECT_NE(health.body.find(R"("requires_setup":false,"remote":true)"), std::string::npos) << health.body;
  // Checked on the raw text because the place matters too: the HSTS line must follow the status
  // line directly.
  EXPECT_TRUE(health.raw.starts_with("HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=31536000\r\n"));

  // A foreign host in the tunnel gets a plain 404, not the JSON refusal that a direct caller sees.
  RawResponse wrong_host = through_tunnel(db, tunnel, get("/api/health", "other.example.net"));
  EXPECT_EQ(wrong_host.status, "404 Not Found");
  EXPECT_EQ(wrong_host.body, "Not found");

  RawResponse tray = through_tunnel(db, tunnel, get("/api/tray/status", "site.example.net"));
  EXPECT_EQ(tray.status, "403 Forbidden");
  EXPECT_EQ(tray.body, R"({"ok":false,"msg":"這項功能只能在安裝這套軟體的電腦上使用"})");

  // Without a known tunnel host the connector's loopback peer must not pass for a
  // local caller: nothing is answered.
  RawResponse unknown = through_tunnel(db, web::TunnelHosts{}, get("/api/tray/status", "127.0.0.1"));
  // Raw is empty, so not even a status line was sent.
  EXPECT_EQ(unknown.raw, "");
}

// The server is already running when the variables are set, so the test also relies on their being
// read after start-up. The public host is written with different capitals in the variable, in Host
// and in X-Forwarded-Host, and still has to match.
TEST(Router, RequestsThroughTheTrustedProxy) {
  test::TestServer server;
  ::setenv("VEKO_ROVEVA_TRUSTED_PROXY", "127.0.0.3", 1);
  ::setenv("VEKO_ROVEVA_PUBLIC_HOST", "Veko.Example.com", 1);
  auto via = [&](std::string_view proto, std::string_view from) {
    const std::string request =
        fmt::format("POST /api/people HTTP/1.1\r\nHost: veko.example.com\r\nX-Forwarded-Proto: {}\r\n"
                    "X-Forwarded-Host: VEKO.example.com\r\nX-Forwarded-For: 203.0.113.9\r\n"
                    "Origin: https://veko.example.com\r\n\r\n",
                    proto);
    return test::exchange(server.port(), request, {.from = std::string(from)});
  };
  // All three answers are collected before the variables are removed, and the checks come
  // afterwards. The variables belong to the whole process, so leaving them set would change later
  // tests.
  const RawResponse proxied = via("https", "127.0.0.3");
  const RawResponse plain_http = via("http", "127.0.0.3");
  const RawResponse other_peer = via("https", "127.0.0.4");
  ::unsetenv("VEKO_ROVEVA_TRUSTED_PROXY");
  ::unsetenv("VEKO_ROVEVA_PUBLIC_HOST");
  // Accepted, and its origin is the public https address: it reaches the session step.
  EXPECT_EQ(proxied.status, "401 Unauthorized");
  // This request and the next differ from the accepted one in a single point each, the forwarded
  // scheme and the peer address. Both fall back to the ordinary host check and fail it.
  EXPECT_EQ(plain_http.body, kHostRefused);
  EXPECT_EQ(other_peer.body, kHostRefused);
}

// The refused names cover one rule each: two colons without brackets, a label of 64 characters
// where DNS allows 63, port 0, a leading hyphen, a leading space that is not trimmed away, and an
// empty name.
TEST(Router, TrustedProxyConfiguration) {
  struct Case {
    std::string host;
    bool valid;
  } cases[] = {
      {"veko.example.com", true}, {"veko.example.com:8443", true}, {"[::1]:443", true},  {"10.0.0.1", true},
      {"a:b:c", false},           {std::string(64, 'a') + ".com", false},               {"veko.example.com:0", false},
      {"-bad.example", false},    {" veko.example.com", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::valid_public_host(c.host), c.valid) << c.host;
}

}  // namespace
}  // namespace veko
