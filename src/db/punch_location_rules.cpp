/*
 * Reads the stored network rules and converts them and the location mode between their text forms
 * and program values. The functions share no state: load_ip_rules yields the items that
 * ip_rule_items_to_json can write, in the same order.
 */
#include "db/punch_location_rules.h"

#include <nlohmann/json.hpp>

namespace veko::db {

Result<std::vector<IpRuleItem>> load_ip_rules(Connection& conn) {
  VEKO_TRY_ASSIGN(
      auto st, conn.prepare("SELECT id,label,cidr,enabled FROM attendance_ip_rules ORDER BY id"));
  std::vector<IpRuleItem> items;
  VEKO_TRY(st.each_row([&](Statement& r) {
    items.push_back(IpRuleItem{r.text(1), r.text(2), r.int64(3) != 0});
  }));
  return items;
}

std::optional<std::string> parse_location_mode(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return std::nullopt;
  // For " gps\n" begin is 1 and the last non-blank is at 3, so the length is 3 - 1 + 1 = 3. The
  // early return above guarantees that a last non-blank exists.
  const auto t = text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
  for (std::string_view mode : {"gps", "ip", "ip_or_gps"})
    if (t == mode) return std::string(mode);
  return std::nullopt;
}

std::string ip_rule_items_to_json(const std::vector<IpRuleItem>& items) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& i : items)
    list.push_back({{"label", i.label}, {"cidr", i.cidr}, {"enabled", i.enabled}});
  // Stored text is ours; invalid UTF-8 from an old row is replaced, not thrown.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace veko::db
