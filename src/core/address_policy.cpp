/*
 * Decides whether a text is an IP address a device may have, and whether it is a public internet
 * address. Both checks parse literals only, without name lookup, and reduce IPv6 forms that carry
 * an IPv4 address to those 32 bits so that the IPv4 rules apply. The device check lets private
 * network ranges through and gives a reason for refusing; the public check turns those ranges
 * down.
 */
#include "core/address_policy.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <arpa/inet.h>

namespace veko {
namespace {

// v4 is in host byte order and meaningful only when v6 is false; b is in network order and filled
// only when v6 is true.
struct Ip {
  bool v6 = false;
  std::uint32_t v4 = 0;
  std::array<std::uint8_t, 16> b{};
};

std::optional<Ip> parse_ip(std::string_view text) {
  const std::string s(text);
  Ip ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = ntohl(a4.s_addr);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    ip.v6 = true;
    std::copy(a6.s6_addr, a6.s6_addr + 16, ip.b.begin());
    return ip;
  }
  return std::nullopt;
}

bool in(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}
constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

std::uint32_t last32(const Ip& ip) {
  return (std::uint32_t{ip.b[12]} << 24) | (ip.b[13] << 16) | (ip.b[14] << 8) | ip.b[15];
}
std::uint16_t group(const Ip& ip, int g) { return static_cast<std::uint16_t>((ip.b[g * 2] << 8) | ip.b[g * 2 + 1]); }
// Matches ::ffff:a.b.c.d, where the IPv4 address fills the last four bytes.
bool mapped(const Ip& ip) {
  for (int g = 0; g < 5; ++g)
    if (group(ip, g)) return false;
  return group(ip, 5) == 0xFFFF;
}
bool all_zero_until(const Ip& ip, int byte) {
  for (int i = 0; i < byte; ++i)
    if (ip.b[i]) return false;
  return true;
}

// The environment is read on each call, and only "1" with optional surrounding whitespace allows
// loopback.
bool loopback_allowed() {
  const char* v = std::getenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES");
  if (!v) return false;
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s == "1";
}

constexpr const char* kSpecial = "不可使用未指定、廣播或多播位址";
constexpr const char* kLinkLocal = "不可使用鏈路本地位址（169.254.x.x、fe80::）";
constexpr const char* kLoopback = "不可使用本機迴路位址（127.x.x.x、::1）";

Result<void> check_v4(std::uint32_t a, bool mapped_form) {
  if (!mapped_form && (a == 0 || a == 0xFFFFFFFF || in(a, v4(224, 0, 0, 0), 4))) return fail(kSpecial);
  if (in(a, v4(169, 254, 0, 0), 16)) return fail(kLinkLocal);
  if (in(a, v4(127, 0, 0, 0), 8) && !loopback_allowed()) return fail(kLoopback);
  return {};
}

bool public_v4(std::uint32_t a) {
  static constexpr struct {
    std::uint32_t net;
    int bits;
  } kPrivate[] = {{v4(0, 0, 0, 0), 8},      {v4(127, 0, 0, 0), 8},     {v4(10, 0, 0, 0), 8},
                  {v4(172, 16, 0, 0), 12},  {v4(192, 168, 0, 0), 16},  {v4(169, 254, 0, 0), 16},
                  {v4(100, 64, 0, 0), 10},  {v4(224, 0, 0, 0), 4},     {v4(255, 255, 255, 255), 32},
                  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},    {v4(198, 18, 0, 0), 15},
                  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}, {v4(240, 0, 0, 0), 4}};
  for (const auto& r : kPrivate)
    if (in(a, r.net, r.bits)) return false;
  return true;
}

}  // namespace

Result<void> check_device_address(std::string_view text) {
  auto ip = parse_ip(text);
  if (!ip) return fail("卡機位址不是有效的 IP");
  if (!ip->v6) return check_v4(ip->v4, false);
  if (all_zero_until(*ip, 16) || ip->b[0] == 0xFF) return fail(kSpecial);
  if (mapped(*ip)) return check_v4(last32(*ip), true);
  // The mask keeps the top two bits of the second byte, which covers fe80 to febf.
  if (ip->b[0] == 0xFE && (ip->b[1] & 0xC0) == 0x80) return fail(kLinkLocal);
  if (all_zero_until(*ip, 15) && ip->b[15] == 1 && !loopback_allowed()) return fail(kLoopback);
  return {};
}

// Text that does not parse is not public; a parsed address is public unless a rule below excludes
// it.
bool is_public_address(std::string_view text) {
  auto ip = parse_ip(text);
  if (!ip) return false;
  if (!ip->v6) return public_v4(ip->v4);
  if (mapped(*ip)) return public_v4(last32(*ip));
  if (all_zero_until(*ip, 15) && ip->b[15] <= 1) return false;
  if (all_zero_until(*ip, 10) && (group(*ip, 5) == 0 || group(*ip, 5) == 0xFFFF)) return public_v4(last32(*ip));
  // The NAT64 prefix 64:ff9b::/96 carries an IPv4 address: 64:ff9b::a00:1 is judged as 10.0.0.1.
  // The local-use prefix 64:ff9b:1::/48 is refused.
  if (group(*ip, 0) == 0x0064 && group(*ip, 1) == 0xFF9B) {
    bool zeros = true;
    for (int i = 4; i < 10; ++i) zeros &= ip->b[i] == 0;
    if (zeros) return public_v4(last32(*ip));
    if (group(*ip, 2) == 0x0001) return false;
  }
  if (ip->b[0] == 0xFF) return false;
  if ((ip->b[0] & 0xFE) == 0xFC) return false;
  // Testing one bit covers fe80 to feff, both link-local and the old site-local range.
  if (ip->b[0] == 0xFE && (ip->b[1] & 0x80) == 0x80) return false;
  if (group(*ip, 0) == 0x2001 && group(*ip, 1) == 0x0DB8) return false;
  if (group(*ip, 0) == 0x0100 && group(*ip, 1) == 0 && group(*ip, 2) == 0 && group(*ip, 3) == 0) return false;
  return true;
}

}  // namespace veko
