// The LAN HTTPS listener. Until its certificates and TLS server exist, the server
// thread only reads the settings the local listener must respect (the LAN port is
// never used for the local listener) and serves nothing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"

namespace veko::web {

struct LanHttpsSettings {
  bool enabled = false;
  std::uint16_t port = 8443;
};

LanHttpsSettings lan_https_settings(db::Connection& conn);

// The LAN server thread body; returns at once for now.
void run_lan_https_server(std::string database_path, std::vector<std::pair<std::string, unsigned>> devices);

}  // namespace veko::web
