// Where a mobile punch is accepted: the checks over the punch locations and
// over the legacy single place, separated from storing the punch.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "attendance_groups/punch_locations.h"
#include "attendance_ip/networks.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_policy {

struct PunchDecision {
  std::string source;  // "mobile_gps" or "mobile_ip"
  std::optional<std::int64_t> location_id;
  std::string location_name;
  std::string rule_label;
  std::optional<std::int64_t> distance_m;
};

struct ClientPosition {
  std::optional<double> lat, lng, accuracy;
};

struct NetworkMatch {
  const attendance_groups::PunchLocation* location = nullptr;
  attendance_groups::IpRuleItem rule;
};

// Over enabled, unarchived, non-GPS locations: their enabled rules in order, then
// the host's own network for the first location that follows it.
std::optional<NetworkMatch> match_location_network(const std::vector<attendance_groups::PunchLocation>& locations,
                                                   const std::optional<attendance_ip::IpAddress>& client);

// client: canonical, none when unspecified.
Result<PunchDecision> decide_by_locations(const std::vector<attendance_groups::PunchLocation>& kept,
                                          const std::optional<attendance_ip::IpAddress>& client,
                                          const ClientPosition& position);
Result<PunchDecision> decide_by_legacy_place(db::Connection& conn,
                                             const std::optional<attendance_ip::IpAddress>& client,
                                             const ClientPosition& position);

}  // namespace veko::attendance_policy
