// Under which name and LAN addresses this host can be reached, and whether it runs
// without a desktop (headless: reached only over the network). Nothing is cached:
// every call reads the environment and the interface list anew.
// Thread-safety: the functions are safe from any thread; the interface-list seam is
// for tests and is installed while no other thread calls in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veko::host_net {

using Ipv4 = std::array<std::uint8_t, 4>;

struct HostAddresses {
  std::string name;             // lower-cased (ASCII letters only)
  std::vector<Ipv4> addresses;  // ascending, unique, each is_lan_ipv4
};

// One entry of the system's interface address list.
struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::optional<Ipv4> ipv4;  // none for IPv6 and address-less entries
  bool has_address = false;
};

HostAddresses host_names_and_addresses();
// The `name` of host_names_and_addresses alone, without reading the interfaces.
std::string host_name();
bool is_headless_host();
bool is_lan_ipv4(const Ipv4& a);

// The process runs as the system service (launchd label or VEKO_ROVEVA_SERVICE=1).
bool running_as_service();

// "192.168.1.20".
std::string ipv4_text(const Ipv4& a);
std::optional<Ipv4> parse_ipv4(std::string_view text);

// Test seam: replaces the system's interface list; none reads the real one again.
// A lister giving nothing stands for an unreadable list.
using InterfaceLister = std::function<std::optional<std::vector<InterfaceAddress>>()>;
void set_interface_lister(InterfaceLister lister);

}  // namespace veko::host_net
