// The loopback listener the tunnel connector forwards to. Each connection is
// peeked at without consuming it: requests under "/branch/v1/" go to the branch
// entry, everything else to the tunnel request router while remote access is on.
// Thread-safety: one accept loop per listener; connections are served by the
// shared connection workers, bounded by the 64 places every listener shares.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "web/http/stream.h"

namespace veko::tunnel {

// Returns once `stop` is set (within about 50 ms when nothing is waiting).
void run_tunnel_listener(web::Listener listener, std::string database_path, std::shared_ptr<std::atomic<bool>> stop);

// One connection, taking its own place (closed unanswered when none is free).
void serve_tunnel_connection(web::Fd socket, const std::string& database_path);

}  // namespace veko::tunnel
