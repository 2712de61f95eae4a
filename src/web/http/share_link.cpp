/*
 * Gathers the tunnel status, the LAN HTTPS settings, the listener's live status and the host's
 * name and addresses into one ShareInputs and leaves the decision to choose_share_link. The JSON
 * form is built from that same decision.
 */
#include "web/http/share_link.h"

#include <fmt/format.h>

#include "branch/tunnel_status.h"
#include "core/json_strict.h"
#include "host_net/host_net.h"
#include "share/qr.h"
#include "web/http/lan_https.h"

namespace veko::web {

ShareLinkState share_link_state(db::Connection& conn) {
  ShareInputs in;
  const branch::TunnelStatus tunnel = branch::tunnel_status();
  in.tunnel_phase = tunnel.phase;
  in.tunnel_detail = tunnel.detail;
  in.remote_active = tunnel.remote_active;
  in.remote_host = tunnel.remote_host;
  const LanHttpsSettings settings = lan_https_settings(conn);
  in.lan_enabled = settings.enabled;
  in.lan_port = settings.port;
  const LanListenerStatus status = lan_listener_status();
  in.lan_running = status.running;
  in.lan_running_port = status.port;
  const host_net::HostAddresses host = host_net::host_names_and_addresses();
  in.host_name = host.name;
  // front() on an empty list is undefined, so without addresses the field keeps its default.
  if (!host.addresses.empty()) in.first_address = host_net::ipv4_text(host.addresses.front());
  return choose_share_link(in);
}

std::string share_status_json(db::Connection& conn, bool with_qr) {
  const ShareLinkState s = share_link_state(conn);
  OrderedJson out = OrderedJson::object();
  out["url"] = s.url;
  out["kind"] = s.kind;
  out["reason"] = s.reason;
  // Without an address the key is left out, not sent empty.
  if (with_qr && !s.url.empty()) out["qr"] = share::qr_code_svg(s.url);
  return dump_compact(out);
}

}  // namespace veko::web
