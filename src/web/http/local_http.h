// The local listener's published address: the port settings in app_settings, the
// process-wide bound address, and runtime.json beside the database, from which
// local tools learn the process id, port, address and version of the server.
// Thread-safety: the bound address sits behind a reader-writer lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "web/http/stream.h"

namespace veko::web {

Result<void> save_local_http_setting(db::Connection& conn, std::string_view key, std::string_view value);

// The stored local_http_port when it exists and is a port number of 1024 and above.
std::optional<std::uint16_t> read_local_http_port(db::Connection& conn);

std::optional<SocketAddress> local_http_endpoint();

// Stores the address, then replaces runtime.json through runtime.json.tmp; file
// failures are ignored.
void write_runtime_file(const std::string& database_path, const SocketAddress& bound);

// The JSON text of runtime.json for this process.
std::string runtime_json(const SocketAddress& bound);

}  // namespace veko::web
