// The host's public network record, refreshed from a trace peer on loopback.
#include "attendance_ip/host_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/scripted_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::attendance_ip {
namespace {

using namespace std::chrono_literals;
using test::PeerReply;
using test::PeerRequest;
using test::ScriptedPeer;

// Checks how the host's public addresses are fetched, remembered, matched against a client and
// refreshed, with a scripted HTTP peer on loopback playing the trace service. Tests point
// VEKO_ROVEVA_CLOUD_URL at the peer, call a refresh, and then read the shared state or ask for the
// rule that fits an address. That state belongs to the process, so the fixture resets it before
// and after a test. The fake clock moves time past the refresh interval and the age limit, and the
// peer's request count tells a skipped refresh from one that asked.
IpAddress ip(std::string_view t) { return parse_ip_address(t).value(); }

// The reply mixes \n and \r\n line ends and puts the given line among others, so the reader must
// cope with both.
PeerReply trace(std::string ip_line) {
  return PeerReply::http(200, "fl=1\nh=x\r\n" + ip_line + "\nts=1\n", "text/plain");
}

class HostState : public ::testing::Test {
 protected:
  void SetUp() override { reset_host_network_state(); }
  void TearDown() override { reset_host_network_state(); }
  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::ScopedEnv env;
};

TEST_F(HostState, TraceAnswersOverEitherFamily) {
  // Any other path gets a 404, so this also checks that the fetch adds the trace path to the base
  // URL.
  ScriptedPeer v4([](const PeerRequest& r) {
    return r.target == "/cdn-cgi/trace" ? trace("ip=198.51.100.7") : PeerReply::http(404, "");
  });
  EXPECT_EQ(address_text(fetch_public_address(v4.base_url(), platform::IpFamily::v4).value()), "198.51.100.7");
  // The spaces around the address must be trimmed before it is parsed.
  ScriptedPeer v6([](const PeerRequest&) { return trace(" ip= 2001:db8:5:6::9 "); }, ScriptedPeer::Loopback::v6);
  EXPECT_EQ(address_text(fetch_public_address(v6.base_url(), platform::IpFamily::v6).value()), "2001:db8:5:6::9");
  // The family is enforced: an IPv4-only request cannot reach the ::1 peer.
  EXPECT_FALSE(fetch_public_address(v6.base_url(), platform::IpFamily::v4));

  // In the fourth case a valid address follows an unreadable one and the fetch still fails: the
  // first ip= line decides. In the last, the status fails the fetch although the body holds a good
  // address.
  struct Case {
    PeerReply reply;
    std::string error;
  } cases[] = {
      {trace("ip=10.0.0.1"), "10.0.0.1 不是公網位址"},
      {trace("ip=::ffff:127.0.0.1"), "127.0.0.1 不是公網位址"},
      {trace("nothing=here"), "回應沒有 ip= 欄位"},
      {trace("ip=garbage\nip=198.51.100.7"), "回應沒有 ip= 欄位"},
      {PeerReply::http(503, "ip=198.51.100.7", "text/plain"), "http status: 503"},
  };
  for (auto& c : cases) {
    v4.set_handler([&](const PeerRequest&) { return c.reply; });
    auto r = fetch_public_address(v4.base_url(), platform::IpFamily::v4);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The redirect is not followed: its own body supplies the answer. The address differs from the
  // earlier .7, so an old reply cannot pass for it.
  v4.set_handler([](const PeerRequest&) {
    return PeerReply::http(302, "ip=198.51.100.8", "text/plain", {{"Location", "http://127.0.0.1:1/"}});
  });
  EXPECT_EQ(address_text(fetch_public_address(v4.base_url(), platform::IpFamily::v4).value()), "198.51.100.8");
}

TEST_F(HostState, RefreshKeepsIpv4WhenIpv6FailsAndGoesStale) {
  ScriptedPeer peer([](const PeerRequest&) { return trace("ip=198.51.100.7"); });
  env.set("VEKO_ROVEVA_CLOUD_URL", peer.base_url());
  // One family is enough for success: the refresh returns true and leaves last_error empty
  // although the IPv6 probe failed.
  EXPECT_TRUE(refresh_host_public_addresses(900s));
  EXPECT_EQ(peer.request_count(), 1u);  // the IPv6 probe cannot reach a 127.0.0.1 base
  {
    // The inner block releases the lock before the calls below, which read the same state.
    auto guard = lock_host_network_state();
    EXPECT_EQ(guard.state.last_error, "");
    ASSERT_TRUE(guard.state.public_ipv4);
    EXPECT_FALSE(guard.state.public_ipv6_prefix);
    EXPECT_TRUE(guard.state.last_success);
  }
  // An IPv4-mapped client address matches the host's IPv4. The rule covers that one address, so .8
  // gets none.
  auto rule = host_network_rule_for(ip("::ffff:198.51.100.7"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->label, "本機網路 (IPv4)");
  EXPECT_EQ(rule->cidr, "198.51.100.7");
  EXPECT_FALSE(host_network_rule_for(ip("198.51.100.8")));

  // Within the interval nothing is asked.
  fake.advance(899s);
  EXPECT_FALSE(refresh_host_public_addresses(900s));
  EXPECT_EQ(peer.request_count(), 1u);

  // This brings the time since the last success to 899 + 6300 = 7199 s, still valid; one more
  // second makes 7200 and the record is stale. The skipped refresh at 899 s did not renew it.
  fake.advance(7200s - 899s - 1s);
  EXPECT_TRUE(host_network_rule_for(ip("198.51.100.7")));
  fake.advance(1s);
  EXPECT_FALSE(host_network_rule_for(ip("198.51.100.7")));
  // A stale record reads the same as one that was never filled.
  EXPECT_EQ(host_network_snapshot(), HostNetworkSnapshot{});
}

TEST_F(HostState, FailedRefreshKeepsTheKnownAddresses) {
  std::string line = "ip=198.51.100.7";
  // The handler captures line by reference, so assigning to it later changes the next reply.
  ScriptedPeer peer([&](const PeerRequest&) { return trace(line); });
  env.set("VEKO_ROVEVA_CLOUD_URL", peer.base_url());
  ASSERT_TRUE(refresh_host_public_addresses(60s));
  line = "ip=192.168.1.1";
  // Exactly the interval: at 60 s the refresh asks again, and the private address it gets is
  // refused.
  fake.advance(60s);
  EXPECT_FALSE(refresh_host_public_addresses(60s));
  auto guard = lock_host_network_state();
  EXPECT_EQ(guard.state.last_error, "無法確認主機對外網路：192.168.1.1 不是公網位址");
  ASSERT_TRUE(guard.state.public_ipv4);
  EXPECT_EQ(address_text(*guard.state.public_ipv4), "198.51.100.7");
}

// The interval is 0 s, so only the refresh already under way can make the second call return
// false.
TEST_F(HostState, ASecondRefreshWhileOneRunsReturnsAtOnce) {
  std::atomic<bool> release{false};
  ScriptedPeer peer([&](const PeerRequest&) {
    while (!release) std::this_thread::sleep_for(5ms);  // holds the first refresh on the wire
    return trace("ip=198.51.100.7");
  });
  env.set("VEKO_ROVEVA_CLOUD_URL", peer.base_url());
  std::thread first([] { refresh_host_public_addresses(0s); });
  while (peer.request_count() == 0) std::this_thread::sleep_for(2ms);
  // EXPECT, because an ASSERT would leave the test before join(), and destroying a joinable
  // std::thread ends the process.
  EXPECT_FALSE(refresh_host_public_addresses(0s));
  release = true;
  first.join();
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(host_network_snapshot().ipv4);
}

TEST_F(HostState, FollowingLocationsDecideTheSelfServiceTrigger) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  ScriptedPeer peer([](const PeerRequest&) { return trace("ip=198.51.100.7"); });
  env.set("VEKO_ROVEVA_CLOUD_URL", peer.base_url());
  ASSERT_TRUE(conn->exec_script(
      "DELETE FROM attendance_locations;"
      "INSERT INTO attendance_locations(name,mode,follow_host_net) VALUES('gps only','gps',1);"));
  // The place follows the host network but accepts GPS alone, so a host address is of no use to it
  // and nothing is fetched.
  EXPECT_FALSE(host_net_location_enabled(*conn));
  EXPECT_FALSE(refresh_host_addresses_if_needed(*conn, ip("198.51.100.20")));
  ASSERT_TRUE(conn->exec_script("INSERT INTO attendance_locations(name,mode,follow_host_net) VALUES('hq','ip',1);"));
  EXPECT_TRUE(host_net_location_enabled(*conn));
  EXPECT_FALSE(refresh_host_addresses_if_needed(*conn, ip("192.168.1.9")));  // a LAN client never triggers
  EXPECT_EQ(peer.request_count(), 0u);
  // With an IP place that follows the host and a client on a public address, the refresh goes out.
  EXPECT_TRUE(refresh_host_addresses_if_needed(*conn, ip("198.51.100.20")));
  EXPECT_EQ(peer.request_count(), 1u);

  // The maintenance pass asks again only 900 s after the last attempt.
  fake.advance(899s);
  // The step reports success whether or not it asked, so the request count is what shows the
  // difference.
  ASSERT_TRUE(refresh_host_network_step(*conn));
  EXPECT_EQ(peer.request_count(), 1u);
  fake.advance(1s);
  ASSERT_TRUE(refresh_host_network_step(*conn));
  EXPECT_EQ(peer.request_count(), 2u);
}

}  // namespace
}  // namespace veko::attendance_ip
