// The accept loop of the local HTTP listener: every accepted connection takes a
// connection place and is handed to the connection workers (workers.h); a busy
// server answers 503 at once. The loop ends, closing the listener, when a newer
// listener generation exists.
// Thread-safety: one loop per listener, run by the caller's thread and a few helper
// threads of its own on the same socket; they only accept and hand over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/http/stream.h"

namespace veko::web {

// What `serve` hands to every connection besides the database path.
struct StartupContext {
  std::vector<std::pair<std::string, unsigned>> devices;  // (address, node) from the command line
};

// Serves one accepted connection (the router); must close nothing itself.
using ConnectionHandler = void (*)(Stream& stream, const std::string& database_path,
                                   const StartupContext& context);

void accept_connections(Listener listener, const std::string& database_path,
                        std::shared_ptr<const StartupContext> context, std::uint64_t generation,
                        ConnectionHandler handler);

// The busy answer written by the accept loop itself.
const std::string& busy_answer();

}  // namespace veko::web
