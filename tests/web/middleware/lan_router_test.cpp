// The LAN variant of the router: accepted Host names, the secure cookie and the
// first-setup gate. A loopback listener hands each connection to the LAN router;
// the client address the router sees is set per case, as a LAN peer would be.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "db/open.h"
#include "lan/certificates.h"
#include "support/http/test_server.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/tls_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "web/http/serve_state.h"
#include "web/http/stream.h"
#include "web/middleware/router.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;
using test::RawResponse;

// A real loopback connection whose peer reads as the given LAN client.
class LanPeerStream final : public Stream {
 public:
  // Keeps a reference to the inner stream, which must outlive this object. Reads, writes, timeouts
  // and the local address go to the real connection; peer is the one answer that is replaced, and
  // the first-setup gate decides by it.
  LanPeerStream(TcpStream& inner, SocketAddress peer) : inner_(inner), peer_(peer) {}
  Result<void> set_timeouts(std::chrono::milliseconds r, std::chrono::milliseconds w) override {
    return inner_.set_timeouts(r, w);
  }
  Result<std::size_t> read_some(std::span<char> buf, std::chrono::milliseconds wait) override {
    return inner_.read_some(buf, wait);
  }
  Result<void> write_all(std::string_view bytes) override { return inner_.write_all(bytes); }
  const SocketAddress& peer() const override { return peer_; }
  const SocketAddress& local() const override { return inner_.local(); }

 private:
  TcpStream& inner_;
  SocketAddress peer_;
};

// Accepts loopback connections on its own thread and serves them one after another through
// handle_lan_request, each under the client address given at construction. Every instance has its
// own folder and database path.
class LanRouterServer {
 public:
  explicit LanRouterServer(std::string client_ip) : client_(std::move(client_ip)) {
    // Port 0 lets the system pick a free port. It is read from the listener before that is moved
    // into the thread.
    auto l = Listener::bind(SocketAddress::ipv4("127.0.0.1", 0));
    if (!l) throw std::runtime_error(l.error().message);
    port_ = l->address().port();
    loop_ = std::thread([this, l = std::move(*l)]() mutable {
      while (true) {
        auto fd = l.accept();
        // stop_ is tested after accept returns, so the connection made by the destructor ends the
        // loop instead of being served.
        if (!fd || stop_) return;
        TcpStream tcp(std::move(*fd));
        LanPeerStream peer(tcp, SocketAddress::ipv4(client_, 50000));
        handle_lan_request(peer, db_);
      }
    });
  }
  ~LanRouterServer() {
    // Must be set before the wake-up connection. accept blocks, so with the order reversed the
    // loop could serve that connection, wait in accept again and leave join hanging.
    stop_ = true;
    try {
      // A failure is ignored: if the loop has already ended, no one may be listening any more, and
      // join returns all the same.
      test::connect_loopback(port_);
    } catch (const std::exception&) {
    }
    loop_.join();
  }
  std::uint16_t port() const { return port_; }

  RawResponse send(std::string_view method, std::string_view target, std::string_view host,
                   std::string_view body = {}) {
    // Host and Origin are built from the same name, so a case tests the Host rule without tripping
    // over a mismatched origin.
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nOrigin: https://{}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: {}\r\n\r\n{}",
        method, target, host, host, body.size(), body);
    return test::exchange(port_, request);
  }

 private:
  // dir_ comes before db_, whose initializer uses it.
  test::TempDir dir_;
  std::string db_ = dir_.file("veko.sqlite");
  std::string client_;
  std::uint16_t port_ = 0;
  // Written by the test's thread and read by the loop's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Being asked to sign in means that the Host was accepted: the request got as far as the session
// check.
constexpr std::string_view kNeedLogin = R"({"ok":false,"msg":"請先登入"})";
constexpr std::string_view kHostRefused = R"({"ok":false,"msg":"Host 不受信任"})";

TEST(LanRouter, HostNamesOfTheHostPass) {
  // The computer name is set to "Office-Mac" and matches in any letter case. veko.local passes in
  // headless mode only, and the port must be present and right: "office-mac:1" and a bare
  // "veko.local" are refused.
  struct Case {
    std::string headless;
    std::string host;  // {} = the port
    std::string_view body;
  } cases[] = {
      {"0", "office-mac:{}", kNeedLogin},   {"0", "OFFICE-Mac:{}", kNeedLogin},
      {"0", "127.0.0.1:{}", kNeedLogin},    {"0", "localhost:{}", kNeedLogin},
      {"0", "veko.local:{}", kHostRefused}, {"1", "veko.local:{}", kNeedLogin},
      {"1", "VEKO.LOCAL:{}", kNeedLogin},   {"1", "office-mac:1", kHostRefused},
      {"1", "evil.example:{}", kHostRefused}, {"1", "veko.local", kHostRefused},
  };
  LanRouterServer server("192.168.1.5");
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("COMPUTERNAME", "Office-Mac").set("VEKO_ROVEVA_HEADLESS", c.headless);
    // The pattern comes from the table at run time, so fmt::runtime is needed to skip the
    // compile-time format check.
    const std::string host = fmt::format(fmt::runtime(c.host), server.port());
    EXPECT_EQ(server.send("GET", "/api/people", host).body, c.body) << c.headless << " " << host;
  }
}

TEST(LanRouter, FirstSetupGateAndSecureCookie) {
  test::FakeClock fake;
  ScopedClock scoped(fake);
  // Records the start under the outer fake clock. Each case then uses a clock of its own, and the
  // test counts on both beginning at the same reading.
  set_server_started_now();
  const std::string window_shut =
      R"({"ok":false,"msg":"首次設定只在主機啟動後 60 分鐘內開放；請將主機重新上電，在 60 分鐘內完成設定"})";
  const std::string only_local = R"({"ok":false,"msg":"首次設定僅限本機且只能建立一次"})";
  struct Case {
    std::string client;
    std::string headless;
    bool window_open;
    std::string_view status;
    std::string body;  // "" = signed in
  } cases[] = {
      {"127.0.0.1", "0", true, "200 OK", ""},
      {"127.0.0.1", "0", false, "200 OK", ""},
      {"192.168.1.5", "1", true, "200 OK", ""},
      {"10.1.2.3", "1", true, "200 OK", ""},
      {"172.16.9.9", "1", true, "200 OK", ""},
      {"172.32.0.1", "1", true, "403 Forbidden", only_local},
      {"192.168.1.5", "1", false, "403 Forbidden", window_shut},
      {"192.168.1.5", "0", true, "403 Forbidden", only_local},
      {"8.8.8.8", "1", true, "403 Forbidden", only_local},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("VEKO_ROVEVA_HEADLESS", c.headless);
    test::FakeClock at;
    // The window is 60 minutes, or 3600 s, so 3601 s is one second past it.
    if (!c.window_open) at.advance(3601s);
    ScopedClock now(at);
    // A new server for each case means an empty database; setup works once, so a shared one would
    // refuse every case after the first success.
    LanRouterServer server(c.client);
    const std::string host = fmt::format("127.0.0.1:{}", server.port());
    const RawResponse r =
        server.send("POST", "/api/auth/setup", host, "username=boss&password=first-admin-pass&email=");
    const std::string what = c.client + " headless=" + c.headless + " window=" + (c.window_open ? "open" : "shut");
    EXPECT_EQ(r.status, c.status) << what << " " << r.body;
    if (c.body.empty()) {
      // Over the LAN router the session cookie must end with Secure, which keeps browsers from
      // sending it over plain HTTP.
      EXPECT_TRUE(r.header("Set-Cookie").ends_with("; Secure")) << what << " " << r.header("Set-Cookie");
    } else {
      EXPECT_EQ(r.body, c.body) << what;
    }
  }
}

TEST(LanPages, RootCertificateAndHelp) {
  test::TestServer server;
  const auto port = server.port();
  // Sent without a cookie: a device has to be able to fetch the certificate and the help page
  // before anyone signs in on it.
  const RawResponse missing = test::exchange(port, test::simple_request("GET", "/lan/ca.cer", port));
  EXPECT_EQ(missing.status, "404 Not Found");
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "尚未產生憑證");

  const std::string folder = lan::lan_cert_folder(server.database_path());
  // The folder is made while the server is running, so the later 200 also shows that the earlier
  // 404 wasn't remembered.
  std::filesystem::create_directories(folder);
  // The length is explicit because the data contains zero bytes: 7 before "binary" and 6 in it
  // make 13. The literal is split because b is a hex digit and would otherwise be read as part of
  // \x00.
  const std::string der("0\x82\x01\x00\r\n\x00" "binary", 13);
  { std::ofstream(folder + "/ca.der", std::ios::binary) << der; }
  const RawResponse r = test::exchange(port, test::simple_request("GET", "/lan/ca.cer", port));
  // Compares the raw response, so header order, line ends and the zero bytes in the body all
  // count.
  EXPECT_EQ(r.raw, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\n"
                               "Content-Disposition: attachment; filename=\"veko-access-root.cer\"\r\n"
                               "Content-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n"
                               "X-Content-Type-Options: nosniff\r\n\r\n",
                               der.size()) +
                       der);

  const RawResponse help = test::exchange(port, test::simple_request("GET", "/lan/help", port));
  EXPECT_EQ(help.status, "200 OK");
  EXPECT_EQ(help.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(help.body.find("<title>安裝 Veko Roveva 憑證</title>"), std::string::npos);
  EXPECT_NE(help.body.find("href=\"/lan/ca.cer\""), std::string::npos);
  // Only GET: a POST goes on to the origin rule and the session.
  EXPECT_EQ(test::exchange(port, test::simple_request("POST", "/lan/ca.cer", port)).status, "403 Forbidden");
}

}  // namespace
}  // namespace veko::web
