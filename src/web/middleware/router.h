// The request router: one frame serves every HTTP request of the server, one per
// connection, in a fixed order of checks: read under the limits, tunnel host and
// tunnel-only refusals, client and trusted proxy, Host, origin, database, open
// routes, session, CSRF, feature modules, rights, the request lock, the request
// audit, the API dispatch chain, the result audit, the answer.
// Thread-safety: each connection is served on one connection worker; the process-wide
// state it touches (connection places, upload budget, request lock) is atomic or
// locked where it is defined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/http/listener.h"
#include "web/http/request.h"
#include "web/http/stream.h"

namespace veko::web {

// The local HTTP listener's router (a ConnectionHandler).
void handle_local_request(Stream& stream, const std::string& database_path, const StartupContext& context);

// A connection handed over by the remote-access tunnel. Without a known tunnel
// host the connection is closed unanswered: its peer is the local connector, and
// serving it as a local caller would open the loopback-only routes to the internet.
struct TunnelHosts {
  std::optional<std::string> host;  // the tunnel's public host name
  std::string second_host;          // a second accepted Host, or empty
};
void handle_tunnel_request(Stream& stream, const TunnelHosts& hosts, const std::string& database_path);

// A LAN HTTPS connection after its TLS handshake (a LanRequestHandler).
void handle_lan_request(Stream& stream, const std::string& database_path);

// The large-body check handed to the reader: a session whose rights allow the
// method and target.
bool admit_large_body(const std::string& database_path, bool tunnel_with_host, std::string_view method,
                      std::string_view target, const Headers& headers);

// Body of the thread the local-port settings route starts for a new listener.
void run_new_local_listener(Listener listener, std::uint64_t generation);

}  // namespace veko::web
