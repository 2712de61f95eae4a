/*
 * Formats the session cookies and reads them back. find_cookie_token splits the header at
 * semicolons and must reach its end before it returns a token, since a later piece may repeat the
 * name.
 */
#include "auth/cookies.h"

#include <fmt/format.h>

namespace veko::auth {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view session_cookie_name(TokenKind kind) {
  return kind == TokenKind::session ? kLocalSessionCookie : kRemoteSessionCookie;
}

std::string session_cookie(std::string_view name, std::string_view token) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}", name, token,
                     kSessionSeconds);
}

std::string clearing_cookie(std::string_view name, bool secure) {
  // The name and Path=/ must match the cookie being removed, and browsers accept a __Host- name
  // only with Secure.
  return fmt::format("{}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0{}", name,
                     secure ? "; Secure" : "");
}

std::optional<std::string> find_cookie_token(std::string_view header, std::string_view name) {
  std::optional<std::string> found;
  bool seen = false;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view piece = trim_ascii(header.substr(0, semi));
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      // A doubled cookie never signs anybody in, even with equal values.
      if (seen) return std::nullopt;
      // Set before the shape check, so a malformed first copy counts too: "name=x" followed by a
      // well-formed token under that name is still refused.
      seen = true;
      std::string_view value = piece.substr(eq + 1);
      if (is_token_shape(value)) found = std::string(value);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return found;
}

}  // namespace veko::auth
