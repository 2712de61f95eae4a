// The mobile web punch: an employee's phone punch is judged in a fixed order
// (direction, switch, person, group, then the punch locations or the legacy
// single place: network first, then GPS), stored as one punches row with one
// punch_mobile_meta row, and answered with a Traditional Chinese message.
// The punch context tells the self-service page what the button will need.
// Thread-safety: functions on the request's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::attendance_policy {

struct PunchRequest {
  std::int64_t user_no = 0;
  std::string direction;  // "in" or "out"
  std::optional<double> lat, lng, accuracy;
  std::string client_address;
};

// Metres between two positions in degrees (haversine on a 12,742 km diameter).
double haversine_distance(double lat1, double lng1, double lat2, double lng2);

// The answer object, or the refusal text.
Result<OrderedJson> mobile_web_punch(db::Connection& conn, const PunchRequest& request);

Result<OrderedJson> self_punch_context(db::Connection& conn, std::int64_t user_no, const std::string& client_address);

}  // namespace veko::attendance_policy
