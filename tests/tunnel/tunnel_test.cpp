// The remote-access tunnel loop against the fake cloud service, a file server
// holding the fake connector, and the fake connector itself, all on 127.0.0.1.
#include "tunnel/tunnel_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "branch/cloud_state.h"
#include "branch/tunnel_status.h"
#include "core/sha256.h"
#include "core/signed_text.h"
#include "db/open.h"
#include "support/central_signer.h"
#include "support/fake_clock.h"
#include "support/http/client.h"
#include "support/http/cloud_peer.h"
#include "support/http/file_server.h"
#include "support/temp_dir.h"
#include "tunnel/listener.h"
#include "web/http/slots.h"
#include "web/http/version.h"

namespace veko::tunnel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Yields an empty string when the file cannot be opened, which is why the first test checks the
// size before anything else.
std::string fake_connector_bytes() {
  std::ifstream in(VEKO_FAKE_CONNECTOR, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digest and the size come from the very bytes the file server hands out, so the download
// passes its checks. The format line must stay first, because a later test swaps it by cutting at
// the first line feed.
std::string connector_manifest(const std::string& url, const std::string& bytes) {
  return fmt::format("format=1\nproduct=cloudflared-darwin-arm64\nversion=2026.1.0\nurl={}\nsha256={}\nsize={}\n", url,
                     sha256_hex(bytes), bytes.size());
}

// No thread runs the loop: each test calls pass() itself and moves the fake clock, so waits of
// minutes take no real time. Only the connector process runs in real time.
class Tunnel : public ::testing::Test {
 protected:
  Tunnel() {
    (void)db::open_database(db_);
    // The stored state, the signed manifest and the observer are all in place before a test makes
    // its first pass.
    test::write_cloud_state(db_, test::registered_cloud_state());
    const std::string manifest = connector_manifest(files_.url(), connector_);
    cloud_.set_tunnel("site-7.tunnel.test", public_port_,
                      json{{"manifest", manifest}, {"sig", test::signature_hex(manifest, kConnectorContext)}});
    // Records changes of phase only, so repeated passes in one phase leave a single entry. The
    // callback holds this and is registered globally, so it must not outlive the fixture.
    branch::set_tunnel_status_observer([this](const branch::TunnelStatus& s) {
      std::lock_guard lock(mu_);
      if (phases_.empty() || phases_.back() != s.phase) phases_.push_back(s.phase);
    });
  }
  // The body runs before any member is destroyed, so the observer is gone before phases_ and mu_
  // are. The published status is global and is reset for the next test.
  ~Tunnel() override {
    branch::set_tunnel_status_observer({});
    branch::publish_tunnel_status({});
  }

  std::vector<std::string> phases() {
    std::lock_guard lock(mu_);
    return phases_;
  }
  branch::TunnelStatus status() const { return branch::tunnel_status(); }
  // Passes until the published phase is `phase` (the connector is a real process).
  bool pass_until(const std::string& phase) {
    // Uses the real steady clock on purpose: the fake one stands still here and would never end
    // the loop. A pass is made before the first comparison, so a phase left over from earlier is
    // refreshed before it can match.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
      loop_.pass();
      if (status().phase == phase) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Begins from the registered state each time, so earlier changes are lost. Calling it with an
  // empty change therefore restores the default.
  void change_state(const std::function<void(json&)>& change) {
    json doc = test::registered_cloud_state();
    change(doc);
    test::write_cloud_state(db_, doc);
  }
  std::size_t deletes() {
    std::size_t n = 0;
    for (const auto& r : cloud_.requests()) n += r.method == "DELETE" && r.target == "/api/v1/tunnel";
    return n;
  }
  // Asks the fake connector to end itself over its metrics port, which the loop experiences as an
  // unexpected exit.
  void quit_connector() { test::exchange(loop_.metrics_port(), "GET /quit HTTP/1.1\r\nHost: x\r\n\r\n"); }

  // Members are built in this order and destroyed in reverse. The clock must be in force first,
  // connector_ must be read before files_ serves it, and loop_ comes last so that it is gone
  // before the services and the database path it uses.
  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TempDir dir_;
  std::string db_ = dir_.file("veko.sqlite");
  std::string connector_ = fake_connector_bytes();
  test::FileServer files_{connector_};
  test::CloudPeer cloud_;
  std::uint16_t public_port_ = test::free_loopback_port();
  std::mutex mu_;
  std::vector<std::string> phases_;
  TunnelLoop loop_{db_};
};

TEST_F(Tunnel, RemoteOnReachesTheWebInterfaceThroughTheConnector) {
  // Stops early if the fake connector was not built or found; otherwise the failure would show up
  // much later as a download problem.
  ASSERT_GT(connector_.size(), 0u);
  ASSERT_TRUE(pass_until("connected"));
  EXPECT_EQ(phases(), (std::vector<std::string>{"starting", "downloading", "connecting", "connected"}));
  // The cloud is told the port on which the loop really listens, and the same number ends up in
  // the stored state and in the published status.
  EXPECT_EQ(cloud_.bodies("/api/v1/tunnel").back(),
            (json{{"port", loop_.listener_port()}, {"connector_product", "cloudflared-darwin-arm64"}}));
  auto s = branch::load_cloud_state(db_);
  EXPECT_TRUE(s->tunnel_ready);
  EXPECT_EQ(s->remote_bound, loop_.listener_port());
  EXPECT_EQ(status().port, loop_.listener_port());

  // The request enters at the public port, passes through the connector and reaches the listener.
  // Only the tunnel's own host name is answered; another Host gets 404 on the same path.
  test::RawResponse health =
      test::exchange(public_port_, "GET /api/health HTTP/1.1\r\nHost: site-7.tunnel.test\r\n\r\n");
  EXPECT_EQ(health.status, "200 OK") << health.raw;
  EXPECT_NE(health.body.find(std::string(web::kProgramVersion)), std::string::npos) << health.body;
  EXPECT_EQ(test::exchange(public_port_, "GET /api/health HTTP/1.1\r\nHost: other.test\r\n\r\n").status,
            "404 Not Found");

  // A slow client's first bytes still tell a branch request apart.
  web::Fd fd = test::connect_loopback(public_port_);
  ASSERT_TRUE(web::send_all(fd.get(), "GET /bra"));
  // The pause lets the first part arrive alone. Eight bytes do not yet decide whether the path is
  // a branch path, so the listener has to wait for more instead of judging by what it has.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(web::send_all(fd.get(), "nch/v1/link HTTP/1.1\r\nHost: site-7.tunnel.test\r\n\r\n"));
  test::RawResponse branch = test::parse_raw_response(test::read_all(fd.get()));
  EXPECT_EQ(branch.status, "404 Not Found");
  // The JSON body shows that the branch side answered; for other paths the listener's 404 is plain
  // text.
  EXPECT_EQ(branch.body, R"({"ok":false,"error":"Not found"})");

  // Nothing of the server reaches the child: only its own descriptors are open.
  int foreign = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", loop_.connector_pid()))) {
    // The error code form keeps a descriptor that closes during the walk from throwing. The
    // database lives in the temporary directory, so a link into it would mean that an open file
    // was inherited.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.find(dir_.path().string()) != std::string::npos) ++foreign;
  }
  EXPECT_EQ(foreign, 0);
  EXPECT_LE(std::distance(std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", loop_.connector_pid())),
                          std::filesystem::directory_iterator{}),
            8);

  // The connector file is checked, not fetched again, on the next start.
  const std::size_t fetched = files_.requests().size();
  quit_connector();
  ASSERT_TRUE(pass_until("error"));
  // Five seconds is the first wait after an unexpected exit; without moving the clock the loop
  // would stay in error.
  fake_.advance(5s);
  ASSERT_TRUE(pass_until("connected"));
  EXPECT_EQ(files_.requests().size(), fetched);
}

TEST_F(Tunnel, SwitchingOffReleasesTheTunnelOnceAndRetriesAfter900Seconds) {
  ASSERT_TRUE(pass_until("connected"));
  // Remote access is off, but a ready tunnel and its token are still stored, so there is something
  // to release at the cloud.
  test::write_cloud_state(db_, [] {
    json s = test::registered_cloud_state();
    s["remote_enabled"] = false;
    s["tunnel_ready"] = true;
    s["tunnel_token"] = "t";
    return s;
  }());
  // The refusal keeps the tunnel on record, which is what makes a second attempt necessary.
  cloud_.set("DELETE /api/v1/tunnel", test::CloudPeer::Mode::refuse, "稍後再試");
  loop_.pass();
  EXPECT_EQ(status().phase, "disabled");
  // Port 0 means that no listener is open. It closes at once, although the release itself failed.
  EXPECT_EQ(loop_.listener_port(), 0);
  EXPECT_EQ(deletes(), 1u);
  // 899 seconds are one too few, and the single second added below completes the 900 and brings
  // the second request.
  fake_.advance(899s);
  loop_.pass();
  EXPECT_EQ(deletes(), 1u);
  fake_.advance(1s);
  cloud_.set("DELETE /api/v1/tunnel", test::CloudPeer::Mode::accept);
  loop_.pass();
  EXPECT_EQ(deletes(), 2u);
  EXPECT_FALSE(branch::load_cloud_state(db_)->tunnel_ready);
  // Once the release succeeded tunnel_ready is false, so even an hour later no third request is
  // sent.
  fake_.advance(3600s);
  loop_.pass();
  EXPECT_EQ(deletes(), 2u);
}

// Walks through three checks in the order the loop makes them: the port, the signature of the
// manifest, then its format. Each step repairs the fault before it, so the loop gets one check
// further.
TEST_F(Tunnel, RefusalsBeforeTheConnectorRuns) {
  // Kept open to the end of the test so that the port stays occupied.
  auto held = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(held);
  const std::uint16_t taken = held->address().port();
  change_state([&](json& s) { s["remote_port"] = taken; });
  loop_.pass();
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(status().detail, fmt::format("遠端專用埠 {} 已被其他程式使用，請換一個或改成自動", taken));
  // The port is claimed before the cloud is asked, so a taken port costs no request.
  EXPECT_EQ(cloud_.requests().size(), 0u);

  const std::string manifest = connector_manifest(files_.url(), connector_);
  // The manifest is correct but signed under the context of updates. A signature counts only for
  // the purpose it was made for, so this one must fail as well.
  cloud_.set_tunnel("site-7.tunnel.test", public_port_,
                    json{{"manifest", manifest}, {"sig", test::signature_hex(manifest, kUpdateContext)}});
  change_state([](json&) {});
  // Moves past the wait that follows the first error, so the next pass tries again.
  fake_.advance(30s);
  loop_.pass();
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(status().detail, "連線程式清單簽章無效，已拒絕");
  EXPECT_EQ(files_.requests().size(), 0u);

  // Exchanges only the first line and signs the result anew with the right context, so the
  // signature passes and the format is what gets refused.
  const std::string format2 = "format=2\n" + manifest.substr(manifest.find('\n') + 1);
  cloud_.set_tunnel("site-7.tunnel.test", public_port_,
                    json{{"manifest", format2}, {"sig", test::signature_hex(format2, kConnectorContext)}});
  change_state([](json&) {});
  // The clock is not moved this time. The wake flag, set before wait_between_passes(), takes the
  // place of the waiting and lets the next pass try at once.
  branch::tunnel_wake().store(true);
  loop_.wait_between_passes();
  loop_.pass();
  EXPECT_EQ(status().detail, "連線程式清單格式不支援");
  EXPECT_EQ(files_.requests().size(), 0u);
}

TEST_F(Tunnel, ConnectorExitsWaitLongerEachTime) {
  ASSERT_TRUE(pass_until("connected"));
  // The wait doubles with each exit although the connector came up in between, since a short run
  // does not reset it.
  for (int wait : {5, 10, 20}) {
    quit_connector();
    ASSERT_TRUE(pass_until("error"));
    EXPECT_EQ(status().detail, fmt::format("連線程式意外結束，{} 秒後重新啟動", wait));
    // Checks the limit from both sides: with a wait of 10 the loop is still in error after 9
    // seconds and connects after the tenth.
    fake_.advance(std::chrono::seconds(wait - 1));
    loop_.pass();
    EXPECT_EQ(status().phase, "error") << "still waiting";
    fake_.advance(1s);
    ASSERT_TRUE(pass_until("connected"));
  }
  // Ready for more than a minute: the next exit waits 5 seconds again.
  fake_.advance(60s);
  // Lets the loop run once at the later time while the connector is still up, before it is told to
  // quit.
  loop_.pass();
  quit_connector();
  ASSERT_TRUE(pass_until("error"));
  EXPECT_EQ(status().detail, "連線程式意外結束，5 秒後重新啟動");
}

TEST(TunnelListener, FullPlacesCloseSilentlyAndStopEndsTheLoop) {
  test::TempDir dir;
  auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->address().port();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread loop(run_tunnel_listener, std::move(*listener), dir.file("veko.sqlite"), stop);
  // Fills the process-wide connection slots and counts them, whatever their limit. They are given
  // back below, or later tests in this process would get no answers.
  int taken = 0;
  while (web::take_connection_slot()) ++taken;
  web::Fd fd = test::connect_loopback(port);
  ASSERT_TRUE(web::send_all(fd.get(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without a free slot the connection is closed with no status line, so the client reads an empty
  // string.
  EXPECT_EQ(test::read_all(fd.get()), "") << "no answer at all";
  for (int i = 0; i < taken; ++i) web::release_connection_slot();
  stop->store(true);
  loop.join();
}

TEST(TunnelListener, BranchRequestsAreToldApartWithRemoteAccessOff) {
  test::TempDir dir;
  // An empty status stands for remote access being off.
  branch::publish_tunnel_status({});
  auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->address().port();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread loop(run_tunnel_listener, std::move(*listener), dir.file("veko.sqlite"), stop);
  // All three get 404 and only the body differs: JSON for paths under /branch/v1/, plain text for
  // the rest. That difference shows which side answered.
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET /branch/v1/link HTTP/1.1\r\nHost: h\r\n\r\n", "404 Not Found", R"({"ok":false,"error":"Not found"})"},
      {"POST /branch/v1/pair HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "404 Not Found",
       R"({"ok":false,"error":"Not found"})"},
      {"GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n", "404 Not Found", "Not found"},
  };
  for (const auto& c : cases) {
    test::RawResponse r = test::exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  stop->store(true);
  loop.join();
}

}  // namespace
}  // namespace veko::tunnel
