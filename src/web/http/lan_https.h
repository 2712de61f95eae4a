// The LAN HTTPS listener: a second listener beside the loopback one, over TLS with
// a server certificate of the system's own root. One server thread re-reads the
// two LAN settings every 3 s and opens, moves or closes the listener; each open
// listener has one accept thread, each connection one thread and one of the 64
// shared connection places. Plain HTTP on the port is redirected to https.
// Thread-safety: the listener state sits behind one mutex, held by the server
// thread for a whole pass (lock order: listener state, then the certificate
// renewal mutex, then the TLS configuration slot).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "db/sqlite.h"
#include "web/http/stream.h"

namespace veko::web {

struct LanHttpsSettings {
  bool enabled = false;
  std::uint16_t port = 8443;
};

// Headless hosts: (8443, on) without reading the settings.
LanHttpsSettings lan_https_settings(db::Connection& conn);

// Serves one TLS connection after the handshake (the LAN router).
using LanRequestHandler = void (*)(Stream& stream, const std::string& database_path);

struct LanListenerStatus {
  std::uint16_t port = 8443;  // of the listener last opened
  bool running = false;       // a TLS configuration and a live accept thread
  std::string last_error;
};
LanListenerStatus lan_listener_status();

struct LanServerOptions {
  std::string bind_address = "0.0.0.0";  // tests bind 127.0.0.1
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds handshake_time{10000};
};

// One pass of the server thread: read the settings, then open, move or close the
// listener to match them.
void lan_server_pass(const std::string& database_path, LanRequestHandler handler,
                     const LanServerOptions& options = {});

// The server thread body; never returns.
void run_lan_https_server(std::string database_path, LanRequestHandler handler);

// The answer to plain HTTP on the HTTPS port, for the bytes of the request line.
std::string lan_redirect_answer(std::string_view request_line, const SocketAddress& local);

}  // namespace veko::web
