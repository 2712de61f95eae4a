// The choice of the address that can be passed on right now: the remote address
// through the tunnel when it is up, else the LAN HTTPS address when that listener
// runs as configured, else none with a reason the user can act on. Pure; the web
// layer gathers the inputs (web/http/share_link.h).
#pragma once

#include <cstdint>
#include <string>

namespace veko::share {

struct ShareLinkState {
  std::string url;
  std::string kind;    // "remote", "lan" or ""
  std::string reason;  // "" when there is an address
};

struct ShareInputs {
  std::string tunnel_phase;
  std::string tunnel_detail;
  bool remote_active = false;
  std::string remote_host;  // the custom host name, else the tunnel's
  bool lan_enabled = false;
  std::uint16_t lan_port = 8443;
  bool lan_running = false;
  std::uint16_t lan_running_port = 0;
  std::string host_name;
  std::string first_address;  // "" when the host has no LAN address
};

ShareLinkState choose_share_link(const ShareInputs& in);

}  // namespace veko::share
