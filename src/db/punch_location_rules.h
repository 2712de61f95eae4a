// The stored forms of mobile-punch location rules that opening the database
// reads when it moves the former GPS and network settings into a punch location:
// the allowed networks of attendance_ip_rules, the location mode codes and the
// JSON list kept in attendance_locations.ip_rules_json.
// Thread-safety: plain functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct IpRuleItem {
  std::string label;
  std::string cidr;
  bool enabled = true;
};

// The rules by id.
Result<std::vector<IpRuleItem>> load_ip_rules(Connection& conn);

// "gps", "ip" or "ip_or_gps" after trimming, compared exactly; anything else none.
std::optional<std::string> parse_location_mode(std::string_view text);

// [{"label":...,"cidr":...,"enabled":true}, ...]
std::string ip_rule_items_to_json(const std::vector<IpRuleItem>& items);

}  // namespace veko::db
