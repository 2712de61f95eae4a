// WS-Discovery of ONVIF cameras and NVRs on the local networks: probes sent
// from each LAN interface, replies gathered for 1.5 s, one entry per device.
// Runs on the request thread with its own UDP socket; never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veko::cameras {

struct DiscoveredDevice {
  std::string ip;
  std::uint16_t port = 80;
  std::string model, xaddr;
};

// Where the probes go and how long replies are awaited; tests point it at loopback.
struct DiscoveryNetwork {
  std::string target_ip = "239.255.255.250";
  std::uint16_t target_port = 3702;
  std::chrono::milliseconds listen{1500};
  // IPv4 interface addresses to send from; none: the default interface.
  std::function<std::vector<std::string>()> interfaces;
};
void set_discovery_network(std::optional<DiscoveryNetwork> network);

// {"ok":true,"devices":[...],"count":n}
nlohmann::ordered_json scan_onvif_devices();
std::string ws_discovery_probe_message(std::string_view type, std::string_view message_id);
// One reply datagram from `source`, or nothing when it is no camera.
std::optional<DiscoveredDevice> read_discovery_reply(std::string_view datagram, const std::string& source);
std::string decode_scope_value(std::string_view rest);

}  // namespace veko::cameras
