// Allowed networks of the mobile punch: parsing and normalising an entry, the
// width limits of public ranges, membership of a client address, which
// addresses are worth comparing, the ready-made rule offered for one address,
// and the legacy single-place rules of attendance_ip_rules.
// Every client address is made canonical first: ::ffff:a.b.c.d is a.b.c.d.
// Thread-safety: pure functions, apart from the queries on the caller's connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/punch_location_rules.h"
#include "db/sqlite.h"

namespace veko::attendance_ip {

using db::IpRuleItem;

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool operator==(const IpAddress&) const = default;
};

// IPv4 or IPv6 text; none for anything else. Not made canonical.
std::optional<IpAddress> parse_ip_address(std::string_view text);
IpAddress canonical_address(const IpAddress& a);
// Standard text form (IPv6 compressed, lower case).
std::string address_text(const IpAddress& a);
// 0.0.0.0 and :: (after making it canonical).
bool is_unspecified(const IpAddress& a);

struct ParsedNetwork {
  IpAddress network;
  int prefix = 0;
  std::string text;
};

Result<ParsedNetwork> validate_ip_rule_cidr(std::string_view entry);
Result<void> check_public_prefix_width(const IpAddress& network, int prefix, std::string_view entry);
IpAddress mask_to_prefix(const IpAddress& a, int prefix);
bool address_in_network(const IpAddress& network, int prefix, const IpAddress& client);
bool is_routable_address(const IpAddress& a);

struct NetworkCandidate {
  std::string cidr, label, kind;  // kind: lan, public_v4, lan_v6, public_v6
};
std::optional<NetworkCandidate> network_candidates(const IpAddress& a);

// The first enabled rule of attendance_ip_rules (by id) that parses and holds
// the client; unparsable ones are skipped.
Result<std::optional<IpRuleItem>> match_legacy_ip_rules(db::Connection& conn, const IpAddress& client);

// Exactly "HH:MM", hours below 24 and minutes below 60.
bool is_hhmm_time(std::string_view text);

}  // namespace veko::attendance_ip
