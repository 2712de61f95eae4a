// Punch locations: the named places from which a mobile web punch is accepted
// (a GPS fence, allowed networks, the server's own public network, or a mix),
// read from attendance_locations and replaced only as a whole list. The save
// also prunes the groups' location lists and mirrors the list into the legacy
// single-place settings and attendance_ip_rules.
// Thread-safety: functions on the caller's connection; the save runs inside the
// caller's immediate transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/punch_location_rules.h"
#include "db/sqlite.h"

namespace veko::attendance_groups {

using db::IpRuleItem;

struct PunchLocation {
  std::int64_t id = 0;
  std::string name;
  std::string mode = "ip_or_gps";  // "gps", "ip" or "ip_or_gps"
  std::optional<double> gps_lat, gps_lng;
  std::int64_t gps_radius_m = 200;
  std::vector<IpRuleItem> ip_rules;
  std::vector<std::string> devices;
  bool follow_host_net = false;
  bool enabled = true;
  std::optional<std::string> archived_at;
  std::int64_t sort_order = 0;

  bool active() const { return enabled && !archived_at; }
  bool gps_capable() const { return mode == "gps" || mode == "ip_or_gps"; }
  bool fence() const { return gps_capable() && gps_radius_m >= 1 && gps_lat && gps_lng; }
  bool open_gps_place() const { return mode == "gps" && gps_radius_m == 0; }
};

bool location_gps_usable(const PunchLocation& l);
bool location_network_usable(const PunchLocation& l);

// A damaged rule or device list reads as empty; an unknown mode as ip_or_gps.
std::vector<IpRuleItem> read_ip_rule_items(std::string_view text);
Result<std::vector<PunchLocation>> load_punch_locations(db::Connection& conn);
Result<std::vector<PunchLocation>> load_active_punch_locations(db::Connection& conn);
OrderedJson punch_location_json(const PunchLocation& l);

// The legacy single-place mode; gps when absent or invalid.
Result<std::string> mobile_punch_mode_setting(db::Connection& conn);
bool load_customized_locations_flag(db::Connection& conn);
Result<bool> punch_locations_exist(db::Connection& conn);

// A coordinate of the location object, rounded to 6 decimals; none when absent.
Result<std::optional<double>> validate_coordinates(const OrderedJson& location, std::string_view key,
                                                   std::string_view position_label, double min, double max);

struct LocationSaveResult {
  std::size_t stored = 0;
  std::size_t widened = 0;  // IPv6 addresses turned into /64 networks
};
// Requires: the caller's immediate transaction; nothing is written on a refusal.
Result<LocationSaveResult> save_punch_locations(db::Connection& conn, const OrderedJson& locations);

// The ids of `ids` that are in `existing`, in order.
std::vector<std::int64_t> filter_location_ids(const std::vector<std::int64_t>& ids,
                                              const std::vector<std::int64_t>& existing);

struct PunchGroupFacts {
  std::string name;
  bool punch_mobile = true;
  std::vector<std::int64_t> location_ids;
};
// The group of the person holding the user number today; none without an
// active identity or without a group.
Result<std::optional<PunchGroupFacts>> person_punch_group(db::Connection& conn, std::int64_t user_no);

}  // namespace veko::attendance_groups
