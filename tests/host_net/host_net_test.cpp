// Host name, LAN addresses and the headless switch.
#include "host_net/host_net.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace veko::host_net {
namespace {

using test::ScopedEnv;

// Replaces the machine's interface list for the length of a scope, so results do not depend on the
// network of the host running the tests. An empty optional plays a list that could not be read,
// which is different from a list with no entries.
struct Lister {
  explicit Lister(std::optional<std::vector<InterfaceAddress>> list) {
    // The lambda keeps its own copy of the list, since the constructor argument is gone by the
    // time the lister is called.
    set_interface_lister([list] { return list; });
  }
  // The lister is shared by the whole process, so it must be reset before the next test.
  ~Lister() { set_interface_lister(nullptr); }
};

// An interface that is up and not loopback; the two flags after the name say so, in that order.
InterfaceAddress up(std::string name, Ipv4 a) { return {std::move(name), true, false, a, true}; }

// Keeps the order of the result, so comparing with a literal list also checks sorting and
// duplicates.
std::vector<std::string> texts(const HostAddresses& h) {
  std::vector<std::string> out;
  for (const auto& a : h.addresses) out.push_back(ipv4_text(a));
  return out;
}

TEST(HostNet, HeadlessSwitch) {
  // A recognised value, whatever its case or surrounding blanks, decides alone: "0" wins over a
  // running service. With "yes", an empty string or no variable at all, the service column
  // decides.
  struct Case {
    std::optional<std::string> value;
    bool service;
    bool headless;
  } cases[] = {
      {"TRUE", false, true},  {" 1 ", false, true},   {"true", false, true}, {"0", true, false},
      {"False", true, false}, {"yes", false, false},  {"yes", true, true},   {"", true, true},
      {std::nullopt, false, false}, {std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // launchd sets XPC_SERVICE_NAME for its jobs. It is cleared here so that the way the tests
    // were started cannot alter the outcome.
    env.set("VEKO_ROVEVA_HEADLESS", c.value).set("XPC_SERVICE_NAME", std::nullopt);
    env.set("VEKO_ROVEVA_SERVICE", c.service ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(is_headless_host(), c.headless) << c.value.value_or("(unset)") << " service=" << c.service;
  }
}

TEST(HostNet, NameFromEnvironment) {
  // COMPUTERNAME comes before HOSTNAME, and the result is in lower case. The last row shows that a
  // variable set to an empty string still counts as set: HOSTNAME is not consulted and the name
  // stays empty.
  struct Case {
    std::optional<std::string> computer, host;
    std::string name;
  } cases[] = {
      {"Office-PC", "other", "office-pc"},
      {std::nullopt, "Mac-Mini.local", "mac-mini.local"},
      {std::nullopt, std::nullopt, "localhost"},
      {"", "ignored", ""},
  };
  Lister lister(std::vector<InterfaceAddress>{up("en0", {192, 168, 1, 20})});
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("COMPUTERNAME", c.computer).set("HOSTNAME", c.host);
    EXPECT_EQ(host_names_and_addresses().name, c.name) << c.name;
    EXPECT_EQ(host_name(), c.name) << c.name;
  }
}

TEST(HostNet, AddressesFromInterfaces) {
  struct Case {
    std::string what;
    std::vector<InterfaceAddress> list;
    bool headless;
    std::vector<std::string> addresses;
  } cases[] = {
      {"counted names, sorted and unique",
       {up("wlp2s0", {192, 168, 1, 30}), up("en0", {10, 0, 0, 5}), up("en1", {10, 0, 0, 5}),
        up("eth1", {172, 16, 0, 2}), up("wlan0", {192, 168, 1, 20})},
       false,
       {"10.0.0.5", "172.16.0.2", "192.168.1.20", "192.168.1.30"}},
      {"other interfaces do not count",
       {up("lo0", {192, 168, 9, 9}), up("utun3", {10, 8, 0, 1}), up("bridge100", {192, 168, 2, 1}),
        up("docker0", {172, 17, 0, 1}), up("en0", {192, 168, 5, 2})},
       false,
       {"192.168.5.2"}},
      {"down and loopback entries are skipped",
       {{"en0", false, false, Ipv4{192, 168, 5, 3}, true}, {"en1", true, true, Ipv4{192, 168, 5, 4}, true},
        up("en2", {192, 168, 5, 5})},
       false,
       {"192.168.5.5"}},
      // The self-assigned address stops the name lookup, then the LAN filter drops it.
      {"self-assigned only", {up("en0", {169, 254, 10, 3})}, false, {}},
      {"headless adds its fixed address", {up("en0", {192, 168, 5, 2})}, true, {"10.77.0.1", "192.168.5.2"}},
      {"headless self-assigned only", {up("en0", {169, 254, 10, 3})}, true, {"10.77.0.1"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // An explicit "0" is needed for the other rows; leaving the variable unset would let the
    // service setting decide.
    env.set("VEKO_ROVEVA_HEADLESS", c.headless ? "1" : "0");
    Lister lister(c.list);
    EXPECT_EQ(texts(host_names_and_addresses()), c.addresses) << c.what;
  }
}

TEST(HostNet, UnreadableListFallsBackToTheName) {
  ScopedEnv env;
  // COMPUTERNAME has to be cleared, because it would otherwise take precedence over the HOSTNAME
  // this case relies on.
  env.set("COMPUTERNAME", std::nullopt).set("HOSTNAME", "localhost").set("VEKO_ROVEVA_HEADLESS", "1");
  Lister lister(std::nullopt);
  // localhost resolves to loopback only, which is not a LAN address.
  EXPECT_EQ(texts(host_names_and_addresses()), std::vector<std::string>{"10.77.0.1"});
}

TEST(HostNet, LanAddresses) {
  struct Case {
    Ipv4 a;
    bool lan;
  } cases[] = {{{0, 0, 0, 0}, false},     {{127, 0, 0, 1}, false}, {{127, 9, 9, 9}, false},
               {{169, 254, 1, 1}, false}, {{169, 253, 1, 1}, true}, {{10, 77, 0, 1}, true},
               {{192, 168, 1, 1}, true},  {{8, 8, 8, 8}, true}};
  for (const auto& c : cases) EXPECT_EQ(is_lan_ipv4(c.a), c.lan) << ipv4_text(c.a);
}

}  // namespace
}  // namespace veko::host_net
