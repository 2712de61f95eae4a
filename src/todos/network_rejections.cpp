// Mobile punches refused by the network rules today, grouped by the network the
// refused addresses belong to, where at least three accounts were refused.
#include <algorithm>
#include <map>
#include <set>

#include "attendance_groups/punch_locations.h"
#include "attendance_ip/networks.h"
#include "attendance_policy/punch_decision.h"
#include "core/text_units.h"
#include "todos/inputs.h"

namespace veko::todos {

using nlohmann::json;

namespace {

// Whether any punch is compared with networks at all.
Result<bool> networks_in_use(db::Connection& conn, bool locations_used,
                             const std::vector<attendance_groups::PunchLocation>& active) {
  // One active location with a mode other than "gps" is enough; with no active location the answer
  // is false.
  if (locations_used)
    return std::any_of(active.begin(), active.end(), [](const auto& l) { return l.mode != "gps"; });
  VEKO_TRY_ASSIGN(std::string mode, attendance_groups::mobile_punch_mode_setting(conn));
  return mode != "gps";
}

// Gathers the refused accounts per network, drops networks with too few accounts or with a
// matching location or rule, and sorts what is left.
Result<json> rejection_rows(db::Connection& conn, std::string_view date) {
  VEKO_TRY_ASSIGN(bool locations_used, attendance_groups::punch_locations_exist(conn));
  std::vector<attendance_groups::PunchLocation> active;
  if (locations_used) {
    VEKO_TRY_ASSIGN(active, attendance_groups::load_active_punch_locations(conn));
  }
  VEKO_TRY_ASSIGN(bool compared, networks_in_use(conn, locations_used, active));
  json rows = json::array();
  // Without any network comparison the answer is an empty list, and the audit rows are not read.
  if (!compared) return json{{"ok", true}, {"rows", std::move(rows)}};
  std::map<std::string, std::set<std::int64_t>> groups;
  {
    // The shift comes before the date is cut: a created_at of 2024-05-01 17:00:00 becomes 01:00 on
    // 2 May and counts for that day.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT target,actor_id FROM auth_audit WHERE "
                                          "action='self_mobile_ip_rejected' AND actor_id IS NOT NULL AND "
                                          "date(created_at,'+8 hours')=?1"));
    st.bind_all(date);
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      auto address = attendance_ip::parse_ip_address(trim_space(s.text(0)));
      if (!address) return;
      auto candidate = attendance_ip::network_candidates(attendance_ip::canonical_address(*address));
      // DISTINCT leaves one row per target and account, so an account refused from two addresses
      // of one network arrives twice; the set counts it once.
      if (candidate) groups[candidate->cidr].insert(s.int64(1));
    }));
  }
  std::vector<std::pair<std::string, std::size_t>> kept;
  for (const auto& [cidr, accounts] : groups) {
    if (accounts.size() < 3) continue;
    auto network = attendance_ip::validate_ip_rule_cidr(cidr);
    if (!network) continue;
    // Locations, once any exist, replace the legacy rules entirely: only one of the two is asked,
    // and a match drops the network.
    if (locations_used) {
      if (attendance_policy::match_location_network(active, network->network)) continue;
    } else {
      VEKO_TRY_ASSIGN(auto legacy, attendance_ip::match_legacy_ip_rules(conn, network->network));
      if (legacy) continue;
    }
    kept.emplace_back(network->text, accounts.size());
  }
  // Most accounts first. Ties compare as text, not by number, so a part "10" comes before "9".
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  for (const auto& [ip, n] : kept) rows.push_back(json{{"ip", ip}, {"accounts", n}});
  return json{{"ok", true}, {"rows", std::move(rows)}};
}

}  // namespace

// Keeps only the message of a failed query, the form accept_input expects.
InputResult network_rejections_input(db::Connection& conn, std::string_view date) {
  auto rows = rejection_rows(conn, date);
  if (!rows) return std::unexpected(rows.error().message);
  return std::move(*rows);
}

}  // namespace veko::todos
