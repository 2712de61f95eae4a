// WS-Discovery against responders on loopback: which replies become cameras.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cameras/discovery.h"
#include "support/scoped_env.h"

namespace veko::cameras {
namespace {

// Tests ONVIF camera discovery in two stages: single replies are parsed into a model name and
// service address, then a whole scan runs against a UDP responder on loopback. This helper builds
// the reply XML for both stages. In the scan, the responder thread answers each probe with the
// same two cameras, and the test checks that repeated answers collapse into one sorted list.
std::string reply(const std::string& types, const std::string& scopes, const std::string& xaddrs) {
  return "<e:Envelope><e:Body><d:ProbeMatches><d:ProbeMatch><d:Types>" + types + "</d:Types><d:Scopes>" + scopes +
         "</d:Scopes><d:XAddrs>" + xaddrs + "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></e:Body></e:Envelope>";
}

TEST(Discovery, RepliesBecomeCameraEntries) {
  // Underscores and %20 in a name become spaces, and a hardware value equal to the name is not
  // repeated in brackets. The host name cam.local is replaced by the sender's address,
  // 192.168.1.77. An unknown type still counts as a camera if it has an onvif.org scope; the
  // printer and the generic device have none and are dropped.
  struct Case {
    std::string datagram;
    std::optional<std::string> model;  // none: dropped
    std::string xaddr;
  } cases[] = {
      {reply("dn:NetworkVideoTransmitter",
             "onvif://www.onvif.org/name/Front_Door%20Cam onvif://www.onvif.org/hardware/DS-2CD",
             "http://192.168.1.20/onvif/device_service"),
       "Front Door Cam (DS-2CD)", "http://192.168.1.20/onvif/device_service"},
      {reply("tds:Device", "onvif://www.onvif.org/name/Cam onvif://www.onvif.org/hardware/Cam",
             "http://cam.local/onvif/device_service"),
       "Cam", "http://192.168.1.77/onvif/device_service"},
      {reply("tds:Device", "", "http://192.168.1.30:8000/onvif/device_service"), "ONVIF 攝影機 (192.168.1.30)",
       "http://192.168.1.30:8000/onvif/device_service"},
      {reply("pdt:PrintDeviceType", "", "http://192.168.1.40/onvif/x"), std::nullopt, ""},
      {reply("wsdp:Device", "", "http://192.168.1.41/wsd"), std::nullopt, ""},
      {reply("x:Thing", "onvif://www.onvif.org/location/x", "http://192.168.1.42/x"), "ONVIF 攝影機 (192.168.1.42)",
       "http://192.168.1.42/x"},
  };
  for (const auto& c : cases) {
    auto d = read_discovery_reply(c.datagram, "192.168.1.77");
    ASSERT_EQ(d.has_value(), c.model.has_value()) << c.datagram;
    if (d) {
      EXPECT_EQ(d->model, *c.model);
      EXPECT_EQ(d->xaddr, c.xaddr);
    }
  }
  // An incomplete or non-hexadecimal escape is kept as written, while valid ones are joined into
  // UTF-8 bytes.
  EXPECT_EQ(decode_scope_value("a%2"), "a%2");
  EXPECT_EQ(decode_scope_value("%zz_%E5%A4%A7"), "%zz 大");
  auto msg = ws_discovery_probe_message("dn:NetworkVideoTransmitter", "uuid:1");
  EXPECT_NE(msg.find("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
}

TEST(Discovery, ScanListsEachDeviceOnceInTextOrder) {
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The port is still zero here, so the system picks a free one and getsockname then reads it
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Receiving gives up after 100 ms, so the responder loop gets to look at stop even when no probe
  // arrives.
  timeval tv{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<int> probes{0};
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    char buf[4096];
    while (!stop) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) continue;
      ++probes;
      // Two cameras answer every probe: 192.168.1.100 and 192.168.1.20.
      for (const char* ip : {"192.168.1.100", "192.168.1.20"}) {
        auto r = reply("dn:NetworkVideoTransmitter", "", std::string("http://") + ip + "/onvif/device_service");
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  });
  // Points the scan at the responder's port with a 400 ms window. The setting outlasts the call,
  // so it is cleared right after the scan.
  set_discovery_network(DiscoveryNetwork{"127.0.0.1", ntohs(addr.sin_port), std::chrono::milliseconds(400),
                                         [] { return std::vector<std::string>{}; }});
  auto answer = scan_onvif_devices();
  set_discovery_network(std::nullopt);
  stop = true;
  responder.join();
  ::close(fd);
  // Two probes with two answers each make four datagrams, yet the count below is two.
  EXPECT_EQ(probes.load(), 2);  // one per type
  ASSERT_EQ(answer["count"], 2);
  EXPECT_EQ(answer["devices"][0]["ip"], "192.168.1.100");
  EXPECT_EQ(answer["devices"][1]["ip"], "192.168.1.20");
  // The service address names no port, so the http default is reported.
  EXPECT_EQ(answer["devices"][1]["port"], 80);
}

}  // namespace
}  // namespace veko::cameras
