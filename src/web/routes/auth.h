// The sign-in routes under /api/auth/: password sign-in, first administrator,
// logout, password change, the current account, the account's own e-mail, and
// the audit log with its retention. The router serves sign-in and setup before
// any session exists and hands the signed-in ones here after its checks.
// Thread-safety: stateless; request threads enter concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "web/http/response.h"
#include "web/http/text.h"
#include "web/routes/api.h"

namespace veko::web {

// How the answer leaves the server: whether cookies get "; Secure" (LAN HTTPS
// always, the local listener behind the trusted proxy) and whether the request
// came through the tunnel with its public host.
struct AuthListener {
  bool secure_cookie = false;
  bool tunnel_with_host = false;
  bool lan = false;       // the LAN HTTPS variant
  bool headless = false;  // LAN only: the host has no desktop
  bool setup_window_open = false;
};

// POST /api/auth/login on the local and LAN listeners.
ApiResponse login_answer(db::Connection& conn, std::string_view body, std::string_view client,
                         const AuthListener& listener);

// POST /api/auth/setup: the first-setup gate, then the first administrator.
ApiResponse setup_answer(db::Connection& conn, const std::string& database_path, std::string_view body, const Headers& headers,
                         const std::optional<std::string>& client, const AuthListener& listener);

// The signed-in routes of this group; none for other paths.
RouteAnswer handle_auth_routes(const ApiRequest& request, const AuthListener& listener);

}  // namespace veko::web
