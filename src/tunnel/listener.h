// The loopback listener the tunnel connector forwards to. Each connection is
// peeked at without consuming it: requests under "/branch/v1/" go to the branch
// entry, everything else to the tunnel request router while remote access is on.
// Thread-safety: one accept loop per listener and one thread per connection,
// bounded by the 64 connection places every listener shares.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "web/http/stream.h"

namespace veko::tunnel {

// Returns once `stop` is set (within about 50 ms when nothing is waiting).
void run_tunnel_listener(web::Listener listener, std::string database_path, std::shared_ptr<std::atomic<bool>> stop);

void serve_tunnel_connection(web::Fd socket, const std::string& database_path);

}  // namespace veko::tunnel
