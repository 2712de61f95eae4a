// The LAN HTTPS listener: settings, passes of the server thread, the plain-HTTP
// redirect and TLS, against real clients on loopback.
#include "web/http/lan_https.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "db/open.h"
#include "db/settings.h"
#include "lan/certificates.h"
#include "lan/tls.h"
#include "support/http/client.h"
#include "support/http/tls_client.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "web/http/response.h"
#include "web/http/slots.h"

namespace veko::web {
namespace {

using namespace std::chrono_literals;

// A handler that answers every request with its own fixed text.
void hello_handler(Stream& s, const std::string&) {
  // The request is read once and the result dropped, so the same answer goes out whatever arrived,
  // even after the two second wait ends with nothing.
  char buf[4096];
  (void)s.read_some(buf, 2s);
  (void)write_response(s, "200 OK", "text/plain", "hello over tls");
}

// Opens in binary mode because the certificate it loads is DER, whose bytes must not be changed. A
// file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns what the command printed to standard output and drops its exit status, so the tests
// judge by text. Commands whose error text matters add 2>&1 themselves. If popen fails the result
// is empty.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof(buf), p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// Each test steers the listener the way the program does: write settings to a database of its own,
// then run one pass. Listener status and slot count are reached through free functions and so
// outlive a test, which is why TearDown has to bring both back to rest.
class LanHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The headless switch is pinned to "0" because "1" overrides the stored settings, as the end
    // of the Settings test shows. Otherwise a value from the surrounding environment could decide
    // these tests.
    env.set("VEKO_ROVEVA_HEADLESS", "0").set("COMPUTERNAME", "office-mac");
    auto c = db::open_database(db);
    ASSERT_TRUE(c);
  }
  void TearDown() override {
    set("lan_https_enabled", "0");
    // Writing the setting changes nothing by itself; this pass is what closes the listener.
    pass();
    // Below 1 means no slot in use. Waiting here lets running connections finish while the
    // database path and the options still exist, since the members are destroyed after TearDown.
    wait_slots_below(1);
  }
  // Polls without a time limit, so a slot that is never given back shows up as a hanging test
  // rather than a failed one.
  static void wait_slots_below(std::uint64_t n) {
    while (connection_slots_in_use() >= n) std::this_thread::yield();
  }
  void set(std::string_view key, std::string_view value) {
    auto c = db::open_database(db);
    ASSERT_TRUE(c);
    ASSERT_TRUE(db::write_setting(*c, key, value));
  }
  // Runs the pass on the test's own thread, so the listener status can be checked as soon as it
  // returns.
  void pass() { lan_server_pass(db, hello_handler, options); }
  void start_on(std::uint16_t port) {
    set("lan_https_enabled", "1");
    set("lan_https_port", std::to_string(port));
    pass();
    // A failed ASSERT leaves this helper but not the test that called it; the caller goes on with
    // its next line.
    ASSERT_TRUE(lan_listener_status().running) << lan_listener_status().last_error;
  }
  // A refused connect arrives as an exception and becomes false. A successful probe is a real
  // connection that the server has to deal with.
  bool accepts(std::uint16_t port) {
    try {
      test::connect_loopback(port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  test::ScopedEnv env;
  test::TempDir dir;
  // Must stay below dir, because members are initialised in declaration order and this one calls
  // dir.file.
  std::string db = dir.file("veko.sqlite");
  // Both waits are two seconds, which keeps the silent client test well inside its ten second
  // limit.
  LanServerOptions options{"127.0.0.1", 2000ms, 2000ms};
};

TEST_F(LanHttps, Settings) {
  struct Case {
    std::optional<std::string> enabled, port;
    bool on;
    std::uint16_t expected;
  } cases[] = {
      {"1", "8444", true, 8444},       {"true", "8444", false, 8444}, {" 1", "+8444", false, 8444},
      {"1", "80", true, 8443},         {"1", "70000", true, 8443},    {"1", "abc", true, 8443},
      {"1", "", true, 8443},           {"1", "8444 ", true, 8443},    {"1", "+8444", true, 8444},
      {"1", "++8444", true, 8443},     {"1", "-8444", true, 8443},    {std::nullopt, std::nullopt, false, 8443},
      {"1", "1024", true, 1024},       {"1", "1023", true, 8443},
  };
  // Switch and port are judged apart: "true" turns the listener off yet its port 8444 is still
  // reported. Ports 1023 and 70000 fall back to 8443 while 1024 is kept. One leading plus is
  // accepted, but "8444 " with a trailing blank falls back.
  for (const auto& c : cases) {
    auto conn = db::open_database(db);
    ASSERT_TRUE(conn);
    // Both rows go first, so that a nullopt case really tests a missing row and not the value left
    // by the case before it.
    ASSERT_TRUE(conn->execute("DELETE FROM app_settings WHERE key IN ('lan_https_enabled','lan_https_port')"));
    if (c.enabled) {
      ASSERT_TRUE(db::write_setting(*conn, "lan_https_enabled", *c.enabled));
    }
    if (c.port) {
      ASSERT_TRUE(db::write_setting(*conn, "lan_https_port", *c.port));
    }
    const auto s = lan_https_settings(*conn);
    const std::string what = c.enabled.value_or("-") + "/" + c.port.value_or("-");
    EXPECT_EQ(s.enabled, c.on) << what;
    EXPECT_EQ(s.port, c.expected) << what;
  }
  // Shadows the fixture's "0" until the end of this test. In headless mode the stored "0" and 9443
  // are both ignored: the listener is on, at 8443.
  test::ScopedEnv headless;
  headless.set("VEKO_ROVEVA_HEADLESS", "1");
  auto conn = db::open_database(db);
  ASSERT_TRUE(db::write_setting(*conn, "lan_https_enabled", "0"));
  ASSERT_TRUE(db::write_setting(*conn, "lan_https_port", "9443"));
  const auto s = lan_https_settings(*conn);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.port, 8443);
}

TEST_F(LanHttps, OpensMovesAndClosesTheListenerInOnePass) {
  const std::uint16_t first = test::free_loopback_port(), second = test::free_loopback_port();
  start_on(first);
  EXPECT_EQ(lan_listener_status().port, first);
  EXPECT_TRUE(accepts(first));

  set("lan_https_port", std::to_string(second));
  pass();
  // The status names the new port as soon as the pass returns, while the old socket may take a
  // little longer to go away.
  EXPECT_EQ(lan_listener_status().port, second);
  EXPECT_TRUE(lan_listener_status().running);
  EXPECT_TRUE(accepts(second));
  // The old socket is closed once its accept thread saw the wake-up.
  for (int i = 0; i < 200 && accepts(first); ++i) std::this_thread::sleep_for(5ms);
  // The loop above tries up to 200 times with 5 ms between tries, about one second; a port still
  // open after that fails here.
  EXPECT_FALSE(accepts(first));

  set("lan_https_enabled", "0");
  pass();
  EXPECT_FALSE(lan_listener_status().running);
  // Switching off clears the running flag but leaves the last port in the status.
  EXPECT_EQ(lan_listener_status().port, second);
}

TEST_F(LanHttps, BindFailureStaysInLastErrorUntilAStart) {
  // Port 0 lets the system pick a free port, and holding this listener to the end of the test
  // keeps that port busy.
  auto taken = Listener::bind(SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(taken);
  const std::uint16_t busy = taken->address().port();
  set("lan_https_enabled", "1");
  set("lan_https_port", std::to_string(busy));
  pass();
  EXPECT_FALSE(lan_listener_status().running);
  EXPECT_EQ(lan_listener_status().last_error, fmt::format("無法開啟連接埠 {}：Address already in use", busy));
  // A second failing pass must leave the same message standing, neither cleared nor extended.
  pass();
  EXPECT_EQ(lan_listener_status().last_error, fmt::format("無法開啟連接埠 {}：Address already in use", busy));
  start_on(test::free_loopback_port());
  EXPECT_EQ(lan_listener_status().last_error, "");
}

TEST_F(LanHttps, ChainVerifiesForLocalhostWithOpensslAndCurl) {
  const std::uint16_t port = test::free_loopback_port();
  start_on(port);
  const std::string folder = lan::lan_cert_folder(db);
  // Has to follow start_on, since that pass is what puts ca.der into the folder. The openssl and
  // curl commands below are given the PEM form.
  run(fmt::format("openssl x509 -inform der -in '{0}/ca.der' -out '{0}/ca.pem'", folder));

  // The echo gives s_client an end of input, so it quits after the handshake, and the timeout
  // covers a server that never answers.
  const std::string s_client = run(fmt::format(
      "echo | timeout 20 openssl s_client -connect 127.0.0.1:{} -servername localhost -verify_hostname localhost "
      "-verify_return_error -CAfile '{}/ca.pem' 2>&1",
      port, folder));
  EXPECT_NE(s_client.find("Verify return code: 0 (ok)"), std::string::npos) << s_client;
  // The chain holds the server certificate and the root.
  EXPECT_NE(s_client.find(" 1 s:CN = Veko Roveva"), std::string::npos) << s_client;

  const std::string curl = run(fmt::format(
      "curl -sS --max-time 20 --cacert '{}/ca.pem' --resolve localhost:{}:127.0.0.1 https://localhost:{}/ 2>&1",
      folder, port, port));
  EXPECT_EQ(curl, "hello over tls");
}

TEST_F(LanHttps, OldProtocolsGarbageAndSilenceAreDropped) {
  const std::uint16_t port = test::free_loopback_port();
  start_on(port);
  const std::string ca = slurp(lan::lan_cert_folder(db) + "/ca.der");

  auto modern = test::tls_exchange(port, "GET / HTTP/1.1\r\n\r\n", {ca, "localhost"});
  ASSERT_TRUE(modern.handshake_ok) << modern.error;
  EXPECT_EQ(modern.response.body, "hello over tls");
  auto tls12 = test::tls_exchange(port, "GET / HTTP/1.1\r\n\r\n", {ca, "localhost", TLS1_2_VERSION});
  EXPECT_TRUE(tls12.handshake_ok) << tls12.error;

  // TLS 1.2 just passed against the same listener with the same root, so the protocol version is
  // the one thing that differs here.
  auto tls11 = test::tls_exchange(port, "GET / HTTP/1.1\r\n\r\n", {ca, "localhost", TLS1_1_VERSION});
  EXPECT_FALSE(tls11.handshake_ok);

  // A handshake record followed by garbage: at most a TLS alert, never an answer.
  const std::string garbage = test::exchange(port, std::string("\x16\x03\x01\x00\x05garbagegarbage", 19)).raw;
  // The length 19 is given explicitly because the bytes contain a zero: 5 of record header and 14
  // of text. A first byte of 0x15 marks a TLS alert.
  EXPECT_TRUE(garbage.empty() || garbage[0] == '\x15') << garbage;
  // Silence: dropped after the peek and the handshake time.
  web::Fd quiet = test::connect_loopback(port);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::read_all(quiet.get()), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(LanHttps, WithoutCertificatesConnectionsAreClosedAtOnce) {
  // A file where the folder belongs makes every renewal fail.
  { std::ofstream(lan::lan_cert_folder(db)) << "not a folder"; }
  // Another test may have left a configuration in the slot.
  (void)lan::load_lan_tls_config(db);
  const std::uint16_t port = test::free_loopback_port();
  set("lan_https_enabled", "1");
  set("lan_https_port", std::to_string(port));
  pass();
  const auto status = lan_listener_status();
  // The handler's text must not be reachable without a certificate, so the status reports not
  // running. The message is compared by its beginning because the rest depends on the path.
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(status.last_error.starts_with("憑證產生失敗：無法建立憑證資料夾：")) << status.last_error;
  // Not even the plain HTTP redirect is sent in this state.
  EXPECT_EQ(test::exchange(port, "GET / HTTP/1.1\r\n\r\n").raw, "");
}

TEST_F(LanHttps, PlainHttpIsRedirected) {
  const auto local = SocketAddress::ipv4("192.168.1.20", 8443);
  const std::string long_target = "/" + std::string(3000, 'a');
  struct Case {
    std::string line;
    std::string location;
  } cases[] = {
      {"GET /login?return=%2Fself HTTP/1.1\r\n", "https://192.168.1.20:8443/login?return=%2Fself"},
      {"GET //evil.example/x HTTP/1.1\r\n", "https://192.168.1.20:8443/"},
      {"OPTIONS * HTTP/1.1\r\n", "https://192.168.1.20:8443/"},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n", "https://192.168.1.20:8443/"},
      {"GET /a\x01z HTTP/1.1\r\n", "https://192.168.1.20:8443/"},
      {"GET /\xff HTTP/1.1\r\n", "https://192.168.1.20:8443/"},
      {"GET\n", "https://192.168.1.20:8443/"},
      {"", "https://192.168.1.20:8443/"},
  };
  // The address in Location comes from the local socket address. A target is kept if it is a plain
  // path; one that starts with two slashes would be read as another host, so it becomes "/", as do
  // "*", control bytes, non-ASCII bytes and a missing target.
  for (const auto& c : cases)
    EXPECT_EQ(lan_redirect_answer(c.line, local),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: " + c.location +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << c.line;

  // Over a real socket: the line is cut at 2048 bytes before the target is taken.
  const std::uint16_t port = test::free_loopback_port();
  start_on(port);
  const auto r = test::exchange(port, "GET " + long_target + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, "301 Moved Permanently");
  // Of the 2048 bytes kept, "GET " takes 4 and the slash 1, which leaves 2043 letters of the 3000
  // sent.
  EXPECT_EQ(r.header("Location"), fmt::format("https://127.0.0.1:{}/{}", port, std::string(2043, 'a')));
  // Nothing may follow the blank line, in keeping with Content-Length 0.
  EXPECT_EQ(r.raw.size(), r.raw.find("\r\n\r\n") + 4);
}

}  // namespace
}  // namespace veko::web
