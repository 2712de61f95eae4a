/*
 * Splits an outbound address into its parts by text alone and classifies host names, without
 * resolving anything. split_outbound_url lower-cases the host and strips its trailing dots, which
 * is the form is_internal_host_name compares with. Literal addresses are recognised by inet_pton.
 */
#include "core/outbound_url.h"

#include <arpa/inet.h>

namespace veko {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A bare "0x" is refused: it is too short for the hexadecimal test and then fails the decimal one.
bool hex_or_decimal_part(std::string_view p) {
  if (p.size() > 2 && (p.starts_with("0x") || p.starts_with("0X")))
    return p.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  return !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
}

bool ipv6_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in6_addr a6{};
  return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  const std::string text(host);
  in_addr a4{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || ipv6_literal(host);
}

Result<OutboundUrl> split_outbound_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail("");
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) return fail("");
  OutboundUrl parts;
  parts.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Without "//" only the scheme is filled, and authority stays unset rather than empty.
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  parts.authority = std::string(authority);
  // With user information present, host and port stay empty; the caller can see the "@" in
  // authority.
  if (authority.find('@') != std::string_view::npos) return parts;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail("");
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    // Brackets may hold only an IPv6 literal, so a bracketed name or IPv4 address fails.
    if (!ipv6_literal(host)) return fail("");
    if (!port.empty() && !port.starts_with(":")) return fail("");
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return fail("");
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // "LocalHost." ends up as "localhost" and so meets the internal-name rule.
  parts.host = ascii_lower(host);
  parts.port = std::string(port);
  return parts;
}

// Compares exactly, so the name must already be lower case and without a trailing dot.
bool is_internal_host_name(std::string_view h) {
  return h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") || h.ends_with(".internal") ||
         h == "instance-data";
}

bool is_non_standard_numeric_host(std::string_view host) {
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    // For the last label `dot` is npos and substr takes the rest. "0x7f.1" passes label by label,
    // while "1..2" fails on its empty label.
    if (!hex_or_decimal_part(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace veko
