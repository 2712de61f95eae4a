// The two public pages that hand the system's root certificate to a phone or a
// computer: GET /lan/ca.cer (the DER file) and GET /lan/help (how to install it).
// Served by all three router variants before any sign-in.
// Thread-safety: reads files only.
#pragma once

#include <string>
#include <string_view>

#include "web/http/stream.h"

namespace veko::web {

// True when the request was one of the two pages and its answer was written.
bool serve_lan_pages(Stream& out, std::string_view method, std::string_view path, const std::string& database_path);

// The Host names the LAN listener accepts beyond the local ones: the host's own
// name, and on a headless host veko.local, each with the connection's port.
bool lan_host_matches(std::string_view host, std::uint16_t port);

}  // namespace veko::web
