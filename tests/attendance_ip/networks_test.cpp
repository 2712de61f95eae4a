// Allowed-network entries, width limits, membership and the offered candidates.
#include "attendance_ip/networks.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_ip {
namespace {

// Checks how allowed-network entries and client addresses turn into decisions on who may punch. An
// entry goes through validate_ip_rule_cidr first, and the network and prefix it yields feed the
// public width check and the membership test. Client addresses come in through this helper, whose
// value() needs text that parses, so it suits literals known to be valid. Rules stored in the
// database and time-of-day text are checked separately at the end.
IpAddress ip(std::string_view t) { return parse_ip_address(t).value(); }

TEST(AllowedNetworks, EntriesNormaliseOrFailWithTheirMessage) {
  struct Case {
    std::string entry, result;
  } cases[] = {
      {"192.168.1.77/24", "192.168.1.0/24"},
      {"  10.1.2.3  ", "10.1.2.3"},
      {"2001:db8::1/64", "2001:db8::/64"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"10.0.0.0 / +16", "10.0.0.0/16"},
      {"", "!請填 IP 或網段"},
      {"10.0.0.0/7", "!「10.0.0.0/7」範圍太大，等於幾乎任何網路都能打卡；IPv4 至少 /8、IPv6 至少 /16"},
      {"2001:db8::/15", "!「2001:db8::/15」範圍太大，等於幾乎任何網路都能打卡；IPv4 至少 /8、IPv6 至少 /16"},
      {"1.2.3.4/33", "!「1.2.3.4/33」的網段長度超出範圍（IPv4 0～32、IPv6 0～128）"},
      {"::ffff:1.2.3.4/95", "!「::ffff:1.2.3.4/95」的網段長度超出範圍（IPv4 0～32、IPv6 0～128）"},
      {"1.2.3.4/99999999999999999999999", "!「1.2.3.4/99999999999999999999999」的網段長度超出範圍（IPv4 0～32、IPv6 0～128）"},
      {"1.2.3.4/x", "!「1.2.3.4/x」的網段長度不是數字"},
      {"1.2.3.4/", "!「1.2.3.4/」的網段長度不是數字"},
      {"1.2.3.4/-8", "!「1.2.3.4/-8」的網段長度不是數字"},
      {"office", "!「office」不是有效的 IP 位址"},
      // The IPv6 minimum holds for unique-local ranges too.
      {"fd00::/8", "!「fd00::/8」範圍太大，等於幾乎任何網路都能打卡；IPv4 至少 /8、IPv6 至少 /16"},
  };
  for (const auto& c : cases) {
    auto r = validate_ip_rule_cidr(c.entry);
    // A leading ! marks an expected refusal; it is one byte, so substr(1) leaves the UTF-8 message
    // whole.
    if (c.result.starts_with("!")) {
      ASSERT_FALSE(r) << c.entry;
      EXPECT_EQ(r.error().message, c.result.substr(1)) << c.entry;
    } else {
      ASSERT_TRUE(r) << c.entry << ": " << r.error().message;
      EXPECT_EQ(r->text, c.result);
    }
  }
}

TEST(AllowedNetworks, PublicRangesHaveAWidthLimit) {
  struct Case {
    std::string entry;
    bool ok;
  } cases[] = {{"203.0.113.0/23", false}, {"203.0.113.0/24", true}, {"10.0.0.0/8", true},
               {"172.16.0.0/12", true},   {"fd00::/16", true},       {"2001:db8::/47", false},
               {"2001:db8::/48", true}};
  for (const auto& c : cases) {
    auto n = validate_ip_rule_cidr(c.entry);
    ASSERT_TRUE(n) << c.entry;
    auto w = check_public_prefix_width(n->network, n->prefix, c.entry);
    EXPECT_EQ(bool(w), c.ok) << c.entry;
  }
  // Masking to 23 bits turns 113 into 112, so the typed entry is passed along separately and the
  // message quotes it unchanged.
  auto n = validate_ip_rule_cidr("203.0.113.0/23").value();
  EXPECT_EQ(check_public_prefix_width(n.network, n.prefix, "203.0.113.0/23").error().message,
            "「203.0.113.0/23」範圍太大：公網 IPv4 最寬 /24（例如 203.0.113.0/24），更大的範圍通常是整家電信業者的位址，同一家網路的人在家也能打卡");
  auto v6 = validate_ip_rule_cidr("2001:db8::/32").value();
  EXPECT_EQ(check_public_prefix_width(v6.network, v6.prefix, "2001:db8::/32").error().message,
            "「2001:db8::/32」範圍太大：公網 IPv6 最寬 /48，更大的範圍通常是整家電信業者的位址，同一家網路的人在家也能打卡");
}

TEST(AllowedNetworks, MembershipUsesTheCanonicalClient) {
  auto net = validate_ip_rule_cidr("203.0.113.0/24").value();
  // A mapped client counts as its IPv4 address. Without that, a dual-stack socket's form of the
  // same client would miss the rule.
  EXPECT_TRUE(address_in_network(net.network, net.prefix, ip("::ffff:203.0.113.5")));
  EXPECT_TRUE(address_in_network(net.network, net.prefix, ip("203.0.113.255")));
  EXPECT_FALSE(address_in_network(net.network, net.prefix, ip("203.0.114.1")));
  EXPECT_FALSE(address_in_network(net.network, net.prefix, ip("2001:db8::1")));
  auto v6 = validate_ip_rule_cidr("2001:db8:1::/48").value();
  // A /48 fixes the first three groups, 2001:db8:1, and leaves the fourth free.
  EXPECT_TRUE(address_in_network(v6.network, v6.prefix, ip("2001:db8:1:ffff::9")));
  EXPECT_FALSE(address_in_network(v6.network, v6.prefix, ip("2001:db8:2::9")));
}

TEST(AllowedNetworks, RoutableAndCandidates) {
  for (auto t : {"0.0.0.0", "127.0.0.1", "10.1.1.1", "172.31.0.1", "192.168.0.1", "169.254.1.1", "224.0.0.1",
                 "255.255.255.255", "::", "::1", "fd00::1", "ff02::1", "fe80::1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(is_routable_address(ip(t))) << t;
  for (auto t : {"100.64.0.1", "240.0.0.1", "198.51.100.7", "2001:db8::1", "172.32.0.1"})
    EXPECT_TRUE(is_routable_address(ip(t))) << t;

  struct Case {
    std::string address, cidr, label, kind;
  } cases[] = {
      {"192.168.5.77", "192.168.5.0/24", "內網", "lan"},
      {"::ffff:198.51.100.7", "198.51.100.7", "公司網路 (IPv4)", "public_v4"},
      {"fd12:3456::9", "fd12:3456::/64", "內網 (IPv6)", "lan_v6"},
      {"2001:db8:1:2:3::4", "2001:db8:1:2::/64", "公司網路 (IPv6)", "public_v6"},
  };
  // A LAN client is offered its /24, a public IPv4 client its single address without a suffix, and
  // an IPv6 client its /64.
  for (const auto& c : cases) {
    auto cand = network_candidates(ip(c.address));
    ASSERT_TRUE(cand) << c.address;
    EXPECT_EQ(cand->cidr, c.cidr);
    EXPECT_EQ(cand->label, c.label);
    EXPECT_EQ(cand->kind, c.kind);
  }
  // Loopback, link-local, multicast and unspecified clients get no candidate, whereas private ones
  // do although they are not routable.
  for (auto t : {"127.0.0.1", "169.254.0.9", "0.0.0.0", "::1", "fe80::2", "ff02::1", "::"})
    EXPECT_FALSE(network_candidates(ip(t))) << t;
  EXPECT_TRUE(is_unspecified(ip("::ffff:0.0.0.0")));
  EXPECT_TRUE(is_unspecified(ip("::")));
}

TEST(AllowedNetworks, LegacyRulesMatchTheFirstEnabledParsableRule) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec_script(
      "DELETE FROM attendance_ip_rules;"
      "INSERT INTO attendance_ip_rules(label,cidr,enabled) VALUES('off','203.0.113.0/24',0),('bad','x/9',1),"
      "('總部','203.0.113.0/24',1),('later','203.0.113.5',1);"));
  auto m = match_legacy_ip_rules(*conn, ip("::ffff:203.0.113.5"));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->label, "總部");
  // No match is a successful result holding an empty value, not an error.
  EXPECT_FALSE(match_legacy_ip_rules(*conn, ip("198.51.100.1")).value());
}

TEST(AllowedNetworks, TimeOfDayText) {
  for (auto t : {"00:00", "23:59", "09:05"}) EXPECT_TRUE(is_hhmm_time(t)) << t;
  // Both parts need two digits, so a sign or blank cannot stand in for one, and 24:00 is refused.
  for (auto t : {"9:05", "24:00", "+9:05", " 9:05", "12:60", "12-00", "12:000", ""}) EXPECT_FALSE(is_hhmm_time(t)) << t;
}

}  // namespace
}  // namespace veko::attendance_ip
