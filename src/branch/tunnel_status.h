// What the remote-access tunnel loop publishes for the rest of the process: its
// phase ("starting", "downloading", "connecting", "connected", "blocked",
// "error", ...), the detail text, whether remote access is active and the public
// host name (the custom host name when set, else the tunnel's own). Until the
// tunnel loop runs here, the state stays empty unless a test publishes one.
// Thread-safe: one mutex guards the published copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace veko::branch {

struct TunnelStatus {
  std::string phase;
  std::string detail;
  bool remote_active = false;
  std::string remote_host;  // the custom host when there is one, else tunnel_host
  std::uint16_t port = 0;   // the tunnel listener's port, 0 when none
  std::string tunnel_host = {};  // the tunnel's own public host name
  std::string custom_host = {};  // the site's custom host name, or ""
};

void publish_tunnel_status(TunnelStatus status);
// Test seam: hears every published status; an empty function removes it.
void set_tunnel_status_observer(std::function<void(const TunnelStatus&)> observer);
TunnelStatus tunnel_status();

// This host accepts branch links (head-office role, not blocked).
std::atomic<bool>& branch_links_active();

// Set after a change of the remote-access settings: the tunnel loop starts its
// next pass at once and forgets its waiting times.
std::atomic<bool>& tunnel_wake();

}  // namespace veko::branch
