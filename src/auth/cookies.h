// The session cookies: their names, the texts that set and clear them, and how a
// token is taken out of a Cookie header. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/tokens.h"

namespace veko::auth {

inline constexpr std::string_view kLocalSessionCookie = "veko_roveva_session";
inline constexpr std::string_view kRemoteSessionCookie = "__Host-veko_roveva_remote";
inline constexpr int kSessionSeconds = 28800;

// veko_roveva_session for kind session, the remote cookie for every other kind.
std::string_view session_cookie_name(TokenKind kind);

// "{name}={token}; Path=/; HttpOnly; SameSite=Strict; Max-Age=28800"
std::string session_cookie(std::string_view name, std::string_view token);

// The whole "Set-Cookie: ..." line value that ends a session (without CR LF).
std::string clearing_cookie(std::string_view name, bool secure);

// The token of the named cookie in a Cookie header value: exactly 64 hexadecimal
// digits, and the name present only once.
std::optional<std::string> find_cookie_token(std::string_view cookie_header, std::string_view name);

}  // namespace veko::auth
