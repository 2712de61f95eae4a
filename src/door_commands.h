// Door commands: open, hold open, close, arm and disarm a controller's door with
// command 0x21, each written to door_commands before anything is sent (no row, no
// command) and never resent; the outcome comes from the reply or an I/O status
// read-back. Also the I/O status of both series, the in-memory record of held
// doors and the wording of door commands in the event lists.
// Thread-safe: every exchange runs under the controller's device_lock; the held
// map sits behind its own mutex. Each call opens its own database connections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/frame.h"
#include "server/registry.h"

namespace veko::door_commands {

using protocol::Bytes;

inline constexpr std::uint8_t kStatusQuery = 0x00;
inline constexpr std::uint8_t kArm = 0x80;
inline constexpr std::uint8_t kDisarm = 0x81;
inline constexpr std::uint8_t kHold = 0x82;
inline constexpr std::uint8_t kClose = 0x83;
inline constexpr std::uint8_t kOpenPulse = 0x84;

struct DoorIoStatus {
  bool main_egress = false, main_sensor = false, wg_egress = false, wg_sensor = false;
  bool main_relay = false, wg_relay = false, alarm_relay = false;
  bool main_armed = false, wg_armed = false;
  std::uint8_t fw = 0;
};

Bytes build_door_frame_e(std::uint8_t node, std::uint8_t action, std::uint8_t door);
Bytes build_door_frame_h(std::uint8_t node, std::uint8_t action);
// None unless a data reply to destination 0 from `node` with 8 data bytes or more.
std::optional<DoorIoStatus> parse_door_io_status(const protocol::ControllerFrame& reply, std::uint8_t node);
std::string door_io_status_json(const DoorIoStatus& s);
std::string h_status_json(std::uint8_t status);
// Up to three tries, 80 ms apart. Requires: the caller holds device_lock(address).
Result<DoorIoStatus> read_io_status(const std::string& address, std::uint8_t node);
// The H status byte from a possibly noisy stream. Requires: device_lock(address) held.
Result<std::uint8_t> read_h_io_status(const std::string& address, std::uint8_t node);

Result<std::int64_t> insert_door_command(db::Connection& conn, std::string_view device_key, std::uint8_t node,
                                         std::string_view door, std::int64_t actor_id, std::string_view actor_name);
Result<int> update_door_command(db::Connection& conn, std::int64_t id, std::string_view state,
                                std::string_view detail);

struct AdminActor {
  std::int64_t account_id = 0;
  std::string display_name;
};
struct MobileKeyActor {
  std::int64_t key_id = 0;
  std::uint32_t user_no = 0;
};
using DoorActor = std::variant<AdminActor, MobileKeyActor>;

enum class DoorOpenTag { Confirmed, SentUnconfirmed, Failed, NotSent, RowNotWritten, Refused };
struct DoorOpenOutcome {
  DoorOpenTag tag = DoorOpenTag::Refused;
  std::string text;  // Confirmed: the E status JSON (empty on H); else the message
  std::string door;  // "主門" or "WG" once known
};

DoorOpenOutcome run_door_open(const std::string& database_path, const std::vector<server::ActiveDevice>& active,
                              std::string_view device_key, bool second_door, const DoorActor& actor);

// The JSON answer of the door routes: with `command` false a status read, else
// the action named by `action` ("", "open", "hold", "close", "arm", "disarm").
std::string door_action(const std::string& database_path, const std::vector<server::ActiveDevice>& active,
                        std::string_view device_key, std::string_view action, std::string_view port, bool command,
                        const AdminActor& actor);

struct HoldState {
  bool held = false;
  std::string at;  // local "YYYY-MM-DD HH:MM:SS"
};
void record_door_hold_state(const std::string& device_key, bool held);
std::map<std::string, HoldState> door_hold_states();

std::string door_command_text(std::string_view door, std::string_view state, bool mobile_key);
std::string admin_actor_label(std::string_view actor_name, std::string_view fallback_name);

}  // namespace veko::door_commands
