// Sessions: the resolved login of one request. A session ties a browser to an
// account for eight hours from its creation (it is never extended); the cookie
// carries a random token whose digest alone is stored. The router turns the
// cookie of a request into a Session (or none), compares the CSRF header with it,
// and hands it to every route group.
// Thread-safety: functions over the caller's connection; the lookup statement
// text is built once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/cookies.h"
#include "auth/path_rights.h"
#include "auth/tokens.h"
#include "core/error.h"
#include "db/feature_modules.h"
#include "db/sqlite.h"

namespace veko::auth {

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

  bool is_support() const { return id < 0; }
};

// A new session and the Set-Cookie value that hands its token to the browser.
struct NewSession {
  Session session;
  std::string cookie;
};

// Requires: the caller's transaction when the session must appear with its
// audit row (sign-in, setup, password change).
Result<NewSession> create_session(db::Connection& conn, std::int64_t account_id,
                                  std::string_view username, std::string_view role, TokenKind kind);
Result<NewSession> create_session_local(db::Connection& conn, std::int64_t account_id,
                                        std::string_view username, std::string_view role);

// `cookie_header` is the request's Cookie header text ("" when absent);
// `tunnel_with_host` is true for a request through the tunnel with its public host.
Result<std::optional<Session>> load_session(db::Connection& conn, std::string_view cookie_header,
                                            bool tunnel_with_host);
// load_session reduced to what the rights check needs.
Result<std::optional<Session>> session_lookup(db::Connection& conn, std::string_view cookie_header,
                                              bool tunnel_with_host);

// Takes the permissions of switched-off modules away; a viewer left with none
// becomes "restricted".
Session apply_module_gates(const db::FeatureModules& modules, Session session);
Result<Session> apply_module_gates(db::Connection& conn, Session session);

// Ends the session of the request's cookie and records it.
Result<void> logout(db::Connection& conn, const Session& session, std::string_view cookie_header,
                    bool tunnel_with_host);

// The account's JSON text, members in their fixed order.
std::string session_json(const Session& session);

AccountRights rights_of(const Session& session);
bool is_viewer(const Session& session);

// The x-csrf-token header against the session's token, over all bytes.
bool verify_csrf(const Session& session, std::string_view header_token);

// True while no account exists yet.
Result<bool> needs_first_admin(db::Connection& conn);

}  // namespace veko::auth
