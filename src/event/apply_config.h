// The access configuration the apply runners write besides persons: the time-zone
// set, the holiday window and the lift floor masks, each with the fingerprint that
// device_config_applied keeps for a controller once it is proven there.
// These are the least the runners need; the access configuration work owns the
// editors of these tables and fills in the rest behind the same names.
// Uses only the connection it is given; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/commands.h"

namespace veko::event {

using protocol::MonthDay;
using protocol::TimeZone;

// ---- time zones ----
// The time_zones rows by index. `days` holds the seven "start-end" minute pairs of
// the record, in record order, separated by ","; an empty text is seven (0, 0).
Result<std::vector<TimeZone>> load_time_zones(db::Connection& conn);
std::string time_zones_fingerprint(const std::vector<TimeZone>& zones);
// Refuses, for an H controller, a zone number in use by a person above what the H
// series holds (1..11).
Result<void> check_h_zone_limit(db::Connection& conn, bool h_series);
// Marks retired zone numbers reusable once every active controller holds the
// current set and no active controller still refers to them.
Result<void> release_retired_zone_numbers(db::Connection& conn);

// ---- holidays ----
// Holiday dates from the first day of the current local month for 12 months, as
// sorted (month, day) pairs.
Result<std::vector<MonthDay>> holiday_days_window(db::Connection& conn);
// The same window cut to the controller table: the nearest 120 dates, sorted.
Result<std::vector<MonthDay>> holiday_days_for_device(db::Connection& conn);
std::string holidays_fingerprint(const std::vector<MonthDay>& days);
inline constexpr std::size_t kControllerHolidays = 120;

// ---- lift floors ----
struct LiftFloor {
  std::string label;
  bool in_use = false;
  std::uint8_t number = 0;
};
struct LiftCar {
  std::int64_t id = 0;
  std::string name;
  std::vector<LiftFloor> floors;
};
using FloorLookup = std::map<std::string, std::uint8_t, std::less<>>;
using UserMask = std::pair<std::uint32_t, std::uint32_t>;  // (user number, floor mask)

bool is_h_lift_controller(db::Connection& conn, std::string_view device_key);
Result<std::optional<LiftCar>> find_lift_car(db::Connection& conn, std::string_view device_key);
// The label-to-number lookup of the floors in use.
FloorLookup floor_lookup(const LiftCar& car);
std::uint32_t lift_floor_mask(std::string_view lift_floors, const FloorLookup& lookup);
// Per user number (ascending) the mask to hold on that lift controller, with 0 for
// users recorded in lift_applied whose floors must be cleared.
Result<std::vector<UserMask>> lift_floor_bits(db::Connection& conn, std::string_view device_key);
Result<std::string> lift_fingerprint(db::Connection& conn, std::string_view device_key);
Result<std::uint16_t> lift_block_address(std::uint32_t block_start);
std::array<std::uint8_t, 32> lift_block_payload(const std::array<std::uint8_t, 32>& read,
                                                std::uint32_t block_start,
                                                const std::vector<UserMask>& users);
Result<void> record_lift_applied(db::Connection& conn, std::string_view device_key,
                                 const std::vector<UserMask>& users);

}  // namespace veko::event
