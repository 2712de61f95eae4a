// The head office's end of the branch link, reached through the tunnel
// listener: the pairing request (POST /branch/v1/pair) and the WebSocket link
// (GET /branch/v1/link) whose loop relays controller exchanges to the branch.
// Thread-safety: one call per connection thread; at most 200 links at once.
#pragma once

#include <string>

#include "web/http/slots.h"
#include "web/http/stream.h"

namespace veko::tunnel {

// Reads the request from its start. `place` (the connection's place among the
// 64) is given back once a link is accepted, so a link counts only among the
// branch links.
void serve_branch_api(web::Stream& stream, const std::string& database_path, bool links_active,
                      web::SlotGuard& place);

}  // namespace veko::tunnel
