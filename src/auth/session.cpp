#include "auth/session.h"

namespace veko::auth {

Result<std::optional<Session>> load_session(db::Connection&, std::string_view, bool) {
  return std::optional<Session>{};
}

Result<std::optional<Session>> session_lookup(db::Connection& conn, std::string_view cookie_header,
                                              bool tunnel_with_host) {
  return load_session(conn, cookie_header, tunnel_with_host);
}

bool verify_csrf(const Session& session, std::string_view header_token) {
  if (session.csrf.empty() || header_token.size() != session.csrf.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < header_token.size(); ++i)
    diff |= static_cast<unsigned char>(header_token[i] ^ session.csrf[i]);
  return diff == 0;
}

Result<bool> needs_first_admin(db::Connection& conn) {
  return conn.query_value<bool>("SELECT NOT EXISTS(SELECT 1 FROM auth_accounts)");
}

}  // namespace veko::auth
