// The sign-in routes that need no session: remote sign-in through the tunnel
// (password, e-mailed code, site e-mail check), password reset by e-mailed code
// on every listener, and vendor support tickets through the tunnel. The router
// asks these after its Host and origin checks, before looking for a session.
// Thread-safety: stateless apart from the pending site e-mail list of auth.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "web/http/response.h"
#include "web/http/text.h"

namespace veko::web {

struct OpenAuthRequest {
  const std::string& database_path;
  std::string_view method;
  std::string_view path;
  const Headers& headers;
  std::string_view body;
  // The public host name a tunnel request came in under; none on the local and
  // LAN listeners.
  std::optional<std::string> tunnel_binding;
  std::string client;
};

std::optional<ApiResponse> open_auth_answer(db::Connection& conn, const OpenAuthRequest& request);

// The cloud service's web origin, the one foreign origin that may post a support
// ticket through the tunnel.
std::string support_ticket_origin();

}  // namespace veko::web
