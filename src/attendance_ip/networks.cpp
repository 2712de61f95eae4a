/*
 * Turns address and network text into byte values, normalises them, and answers whether a client
 * belongs to a network. An entry goes through validate_ip_rule_cidr, which parses, unwraps
 * IPv4-mapped addresses, checks the prefix and clears the host bits; address_in_network then
 * compares a client with the result. Routability and the suggested rule for an address share the
 * same range predicates. Equality compares all sixteen bytes, so the twelve bytes an IPv4 value
 * does not use must stay zero.
 */
#include "attendance_ip/networks.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "core/text_units.h"

namespace veko::attendance_ip {
namespace {

// Mapped means ten zero bytes followed by FF FF; the IPv4 address is in the last four.
bool is_mapped(const IpAddress& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i]) return false;
  return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

std::uint32_t v4_value(const IpAddress& a) {
  return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) | (std::uint32_t{a.bytes[2]} << 8) |
         a.bytes[3];
}

bool v4_in(const IpAddress& a, unsigned b0, unsigned b1, int bits) {
  const std::uint32_t net = (b0 << 24) | (b1 << 16);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v4_value(a) & mask) == (net & mask);
}

bool private_v4(const IpAddress& a) {
  return v4_in(a, 10, 0, 8) || v4_in(a, 172, 16, 12) || v4_in(a, 192, 168, 16);
}

// Unspecified, broadcast, loopback, link-local and multicast addresses cannot identify a client's
// network.
bool v4_never_candidate(const IpAddress& a) {
  const auto v = v4_value(a);
  return v == 0 || v == 0xFFFFFFFF || v4_in(a, 127, 0, 8) || v4_in(a, 169, 254, 16) || v4_in(a, 224, 0, 4);
}

bool all_zero(const IpAddress& a, int upto) {
  for (int i = 0; i < upto; ++i)
    if (a.bytes[i]) return false;
  return true;
}
bool v6_loopback(const IpAddress& a) { return all_zero(a, 15) && a.bytes[15] == 1; }
bool v6_multicast(const IpAddress& a) { return a.bytes[0] == 0xFF; }
// The mask keeps the top two bits of the second byte, which gives fe80::/10, that is fe80 to febf.
bool v6_link_local(const IpAddress& a) { return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80; }
bool v6_unique_local(const IpAddress& a) { return (a.bytes[0] & 0xFE) == 0xFC; }

// Unsigned decimal with one optional "+"; saturates instead of overflowing.
std::optional<std::uint64_t> read_prefix(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops growing above 100000, so the result is at most 1000009, far beyond any valid prefix,
    // and a long digit string fails the range check instead of wrapping. The loop still rejects a
    // later non-digit.
    v = v > 100000 ? v : v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddress out;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // s_addr is in network byte order, so copying its bytes keeps the written order on any
    // platform.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&a4.s_addr);
    std::copy(p, p + 4, out.bytes.begin());
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    out.v6 = true;
    std::copy(a6.s6_addr, a6.s6_addr + 16, out.bytes.begin());
    return out;
  }
  return std::nullopt;
}

IpAddress canonical_address(const IpAddress& a) {
  if (!is_mapped(a)) return a;
  IpAddress out;
  std::copy(a.bytes.begin() + 12, a.bytes.end(), out.bytes.begin());
  return out;
}

std::string address_text(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.v6) {
    in6_addr a6{};
    std::copy(a.bytes.begin(), a.bytes.end(), a6.s6_addr);
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  } else {
    in_addr a4{};
    std::copy(a.bytes.begin(), a.bytes.begin() + 4, reinterpret_cast<std::uint8_t*>(&a4.s_addr));
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
  }
  return buf;
}

bool is_unspecified(const IpAddress& a) {
  const IpAddress c = canonical_address(a);
  return all_zero(c, c.v6 ? 16 : 4);
}

IpAddress mask_to_prefix(const IpAddress& a, int prefix) {
  IpAddress out = a;
  const int width = a.v6 ? 128 : 32;
  for (int bit = std::max(prefix, 0); bit < width; ++bit)
    out.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  return out;
}

Result<ParsedNetwork> validate_ip_rule_cidr(std::string_view entry) {
  const std::string_view text = trim_space(entry);
  if (text.empty()) return fail("請填 IP 或網段");
  const auto slash = text.find('/');
  const std::string_view addr_part = trim_space(text.substr(0, slash));
  auto parsed = parse_ip_address(addr_part);
  if (!parsed) return fail(fmt::format("「{}」不是有效的 IP 位址", text));
  const bool mapped = is_mapped(*parsed);
  const IpAddress address = canonical_address(*parsed);
  const int max = address.v6 ? 128 : 32;
  const int min = address.v6 ? 16 : 8;
  // Without a slash the entry is a single address with the full prefix.
  int prefix = max;
  if (slash != std::string_view::npos) {
    auto value = read_prefix(trim_space(text.substr(slash + 1)));
    if (!value) return fail(fmt::format("「{}」的網段長度不是數字", text));
    const std::uint64_t written_max = mapped ? 128 : static_cast<std::uint64_t>(max);
    if (*value > written_max || (mapped && *value < 96))
      return fail(fmt::format("「{}」的網段長度超出範圍（IPv4 0～32、IPv6 0～128）", text));
    prefix = static_cast<int>(mapped ? *value - 96 : *value);
  }
  // Tested after the conversion, so a mapped /100, which is IPv4 /4, is refused as well.
  if (prefix < min)
    return fail(fmt::format("「{}」範圍太大，等於幾乎任何網路都能打卡；IPv4 至少 /{}、IPv6 至少 /16", text, 8));
  ParsedNetwork out;
  out.network = mask_to_prefix(address, prefix);
  out.prefix = prefix;
  out.text = prefix == max ? address_text(out.network) : fmt::format("{}/{}", address_text(out.network), prefix);
  return out;
}

Result<void> check_public_prefix_width(const IpAddress& network, int prefix, std::string_view entry) {
  if (!network.v6) {
    if (prefix >= 24 || private_v4(network)) return {};
    return fail(fmt::format(
        "「{}」範圍太大：公網 IPv4 最寬 /{}（例如 203.0.113.0/24），更大的範圍通常是整家電信業者的位址，同一家網路的人在家也能打卡",
        entry, 24));
  }
  if (prefix >= 48 || v6_unique_local(network)) return {};
  return fail(fmt::format(
      "「{}」範圍太大：公網 IPv6 最寬 /{}，更大的範圍通常是整家電信業者的位址，同一家網路的人在家也能打卡", entry,
      48));
}

bool address_in_network(const IpAddress& network, int prefix, const IpAddress& client) {
  const IpAddress c = canonical_address(client);
  // Families must agree first; mask_to_prefix would otherwise apply the prefix to two different
  // widths.
  if (c.v6 != network.v6) return false;
  // The network is masked too, so a caller may pass one with host bits still set.
  return mask_to_prefix(c, prefix) == mask_to_prefix(network, prefix);
}

bool is_routable_address(const IpAddress& address) {
  const IpAddress a = canonical_address(address);
  if (!a.v6) return !(v4_never_candidate(a) || private_v4(a));
  return !(all_zero(a, 16) || v6_loopback(a) || v6_unique_local(a) || v6_multicast(a) || v6_link_local(a));
}

std::optional<NetworkCandidate> network_candidates(const IpAddress& address) {
  const IpAddress a = canonical_address(address);
  if (!a.v6) {
    if (v4_never_candidate(a)) return std::nullopt;
    // A private address is widened to its /24, while a public IPv4 is offered alone. IPv6 is
    // offered as a /64, since hosts on one network differ in the lower half.
    if (private_v4(a)) return NetworkCandidate{address_text(mask_to_prefix(a, 24)) + "/24", "內網", "lan"};
    return NetworkCandidate{address_text(a), "公司網路 (IPv4)", "public_v4"};
  }
  if (all_zero(a, 16) || v6_loopback(a) || v6_multicast(a) || v6_link_local(a)) return std::nullopt;
  const std::string cidr = address_text(mask_to_prefix(a, 64)) + "/64";
  if (v6_unique_local(a)) return NetworkCandidate{cidr, "內網 (IPv6)", "lan_v6"};
  return NetworkCandidate{cidr, "公司網路 (IPv6)", "public_v6"};
}

// A query failure is an error, while no matching rule is a success holding none. The stored text
// is parsed on each call.
Result<std::optional<IpRuleItem>> match_legacy_ip_rules(db::Connection& conn, const IpAddress& client) {
  VEKO_TRY_ASSIGN(auto rules, db::load_ip_rules(conn));
  for (auto& rule : rules) {
    if (!rule.enabled) continue;
    auto net = validate_ip_rule_cidr(rule.cidr);
    if (net && address_in_network(net->network, net->prefix, client)) return std::optional<IpRuleItem>(std::move(rule));
  }
  return std::optional<IpRuleItem>{};
}

bool is_hhmm_time(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size test must come first, as the indexes after it rely on five characters.
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4])) return false;
  return (t[0] - '0') * 10 + (t[1] - '0') < 24 && (t[3] - '0') * 10 + (t[4] - '0') < 60;
}

}  // namespace veko::attendance_ip
