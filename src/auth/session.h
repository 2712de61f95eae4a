// Sessions: the resolved login of one request. The router turns the session cookie
// of a request into a Session (or none) and compares the CSRF header with it.
// Until sign-in exists no cookie resolves, which is the right answer for every
// anonymous request.
// Thread-safety: pure functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/feature_modules.h"
#include "db/sqlite.h"

namespace veko::auth {

enum class TokenKind { session, remote_password, remote_verified, support };

struct Session {
  std::int64_t id = 0;  // account id; negative for a vendor support session
  std::string username;
  std::string role;  // "admin", "viewer" or "restricted"
  std::string csrf;
  std::optional<std::uint32_t> person_user_no;
  std::optional<std::int64_t> person_id;
  std::vector<std::string> permissions;
  std::vector<std::string> denied;
  bool is_manager = false;
  bool must_change_password = false;
  TokenKind kind = TokenKind::session;
  std::optional<db::FeatureModules> modules;  // when the session carries them
};

inline constexpr std::string_view kLocalSessionCookie = "veko_roveva_session";
inline constexpr std::string_view kRemoteSessionCookie = "__Host-veko_roveva_remote";

// `cookie_header` is the request's Cookie header text ("" when absent);
// `tunnel_with_host` is true for a request through the tunnel with its public host.
Result<std::optional<Session>> load_session(db::Connection& conn, std::string_view cookie_header,
                                            bool tunnel_with_host);
// load_session reduced to what the rights check needs.
Result<std::optional<Session>> session_lookup(db::Connection& conn, std::string_view cookie_header,
                                              bool tunnel_with_host);

// The x-csrf-token header against the session's token, over all bytes.
bool verify_csrf(const Session& session, std::string_view header_token);

// True while no account exists yet.
Result<bool> needs_first_admin(db::Connection& conn);

}  // namespace veko::auth
