// Lift cars and floors: the cars (one lift controller each) with their named
// floors on relays, a person's floor names, the relay mask a person gets on one
// lift controller, the H-series floor memory (four bytes per position from
// 0x2500, handled in blocks of eight positions), what was verified there
// (lift_applied) and its fingerprint, saving a car with renames carried into the
// people's floor lists, the lift page data, the remembered user range and the
// lift floor file of the legacy software.
// The apply runner and the person record builder read the masks from here, so
// this module sits beside them in the device layer.
// Plain functions over the caller's connection; no state of their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::lift {

struct LiftFloor {
  std::string name;
  std::optional<std::uint8_t> relay;  // none: a named floor without relay
  bool operator==(const LiftFloor&) const = default;
};

struct LiftCar {
  std::int64_t id = 0;
  std::string name;
  std::string device_key;
  std::uint8_t boards = 1;
  std::vector<LiftFloor> floors;  // in saved order
};

// Bit r-1 stands for relay r (1..32); relays above 32 give no bit.
using LiftMask = std::uint32_t;
using FloorRelays = std::map<std::string, std::uint8_t, std::less<>>;
using PositionMask = std::pair<std::uint32_t, LiftMask>;

inline constexpr std::uint32_t kLiftPositions = 1024;  // H floor memory: positions 0..1023
inline constexpr std::uint16_t kLiftBase = 0x2500;
inline constexpr std::size_t kLiftBlockBytes = 32;

Result<std::vector<LiftCar>> load_lift_cars(db::Connection& conn);
Result<std::optional<LiftCar>> lift_car_for_device(db::Connection& conn,
                                                   std::string_view device_key);
// A lift car sits on this controller and the controller is an H.
bool is_h_lift_controller(db::Connection& conn, std::string_view device_key);
// The model of the active controller ("E" when unset); none when not active.
Result<std::optional<std::string>> device_model_or_e(db::Connection& conn,
                                                     std::string_view device_key);

// Every wired floor name of all cars, ordered by its smallest seq, then name.
Result<std::vector<std::string>> lift_floor_names(db::Connection& conn);
// The names of a car's floors that have a relay, with that relay.
FloorRelays floor_relays(const LiftCar& car);
LiftMask lift_floor_mask(std::string_view floor_names, const FloorRelays& relays);

// Every person at 1..1023 with the mask due on this lift controller (0 when the
// person's access or group opens nothing there), plus 0 for positions recorded in
// lift_applied without a person, so their masks get cleared.
Result<std::map<std::uint32_t, LiftMask>> lift_floor_bits(db::Connection& conn,
                                                          std::string_view device_key);
// "lift-v1|{key}|{1: 5, 2: 0}" through config_fingerprint_hex.
std::string lift_fingerprint_of(std::string_view device_key,
                                const std::map<std::uint32_t, LiftMask>& bits);
Result<std::string> lift_fingerprint(db::Connection& conn, std::string_view device_key);

// Requires: block_start < 1024 (refused otherwise).
Result<std::uint16_t> lift_block_address(std::uint32_t block_start);
// The read block with each pair's four bytes replaced by its mask, little-endian.
// Pairs outside the block are ignored.
std::array<std::uint8_t, kLiftBlockBytes> lift_block_payload(
    const std::array<std::uint8_t, kLiftBlockBytes>& read, std::uint32_t block_start,
    const std::vector<PositionMask>& pairs);
// Keeps the verified masks; drops cleared rows of positions without a person.
Result<void> record_lift_applied(db::Connection& conn, std::string_view device_key,
                                 const std::vector<PositionMask>& pairs);

// A person's floor text normalised to the global order, or the refusal naming the
// first unknown floor.
Result<std::string> check_lift_floor_name(db::Connection& conn, std::string_view floor_names);

// Checks and stores a car document {id, name, device_key, boards, floors, users}
// in one immediate transaction (renames and floor changes carried into the
// people's lists); the car id, or the refusal with nothing stored.
// Requires: no transaction open on conn.
Result<std::int64_t> save_lift_car(db::Connection& conn, const OrderedJson& car);

// The lift page data.
Result<OrderedJson> lift_settings_json(db::Connection& conn);

// (min, max) when both lie in 1..1023, else "範圍要在 1～1023".
Result<std::pair<std::uint32_t, std::uint32_t>> lift_range_bounds(std::int64_t a, std::int64_t b);
Result<std::pair<std::uint32_t, std::uint32_t>> save_lift_range(db::Connection& conn,
                                                                std::int64_t a, std::int64_t b);
// The remembered range as stored (unsorted when stored so), [1, 100] when unreadable.
Result<std::pair<std::uint32_t, std::uint32_t>> lift_range(db::Connection& conn);

// The floor file of a car: its name "LiftFloor{:02}.txt" and its Big5 bytes with
// CR LF line ends. none when there is no car of that id.
struct LiftFloorFile {
  std::string name;
  std::string bytes;
};
Result<std::optional<LiftFloorFile>> lift_floor_file(db::Connection& conn, std::int64_t car_id);

}  // namespace veko::lift
