// What the remote-access tunnel loop publishes for the rest of the process: its
// phase ("starting", "downloading", "connecting", "connected", "blocked",
// "error", ...), the detail text, whether remote access is active and the public
// host name (the custom host name when set, else the tunnel's own). Until the
// tunnel loop runs here, the state stays empty unless a test publishes one.
// Thread-safe: one mutex guards the published copy.
#pragma once

#include <cstdint>
#include <string>

namespace veko::branch {

struct TunnelStatus {
  std::string phase;
  std::string detail;
  bool remote_active = false;
  std::string remote_host;
  std::uint16_t port = 0;  // the tunnel listener's port, 0 when none
};

void publish_tunnel_status(TunnelStatus status);
TunnelStatus tunnel_status();

}  // namespace veko::branch
