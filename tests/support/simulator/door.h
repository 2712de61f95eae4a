// The doors of a simulated controller: command 0x21 (I/O status, open pulse,
// hold open, close, arm, disarm) with its status replies, and a card shown at a
// reader, decided from the controller's own memory with the simulator's own
// decoding of persons, zones, holidays and clock, then queued as an event.
// Pure functions over the SimState the caller holds (ControllerSim's mutex).
#pragma once

#include <cstdint>
#include <optional>

#include "support/simulator/wire.h"

namespace veko::sim {

struct SimState;
class ControllerSim;

struct DoorState {
  // E: inputs read active-low (bits 0..3: main egress, main sensor, WG egress,
  // WG sensor); relays bit 0 main, bit 4 WG, bit 7 alarm; a set main relay is a
  // locked main door. armed bit 0 main, bit 1 WG.
  std::uint8_t fw = 0x21;
  std::uint8_t inputs = 0x0F;
  std::uint8_t relays = 0x11;
  std::uint8_t armed = 0;
  // H: one status byte, bit 6 held open, bit 4 armed.
  std::uint8_t h_status = 0;
  // Misbehaviours of 0x21 alone.
  bool silent = false;      // 0x21 frames are read and never answered
  bool noisy = false;       // H: junk and another station's frame before the status
  bool oversize = false;    // 5,000 bytes without a frame start instead of a reply
  bool ignore_actions = false;  // actions answered but the door does not change
  std::optional<std::uint8_t> e_data_len;  // E: the status reply cut to this many data bytes
};

// The reply bytes to a 0x21 request with `data`, or empty for no reply.
// Requires: the caller holds the simulator's state.
Bytes answer_door(SimState& s, bool e_series, std::uint8_t node, std::uint8_t src, const Bytes& data);

// The event codes a reader gives.
inline constexpr std::uint8_t kCardUnknown = 0;
inline constexpr std::uint8_t kCardNoAccess = 3;
inline constexpr std::uint8_t kCardZoneClosed = 4;
inline constexpr std::uint8_t kCardNoDoor = 5;
inline constexpr std::uint8_t kCardExpired = 6;
inline constexpr std::uint8_t kCardWithPin = 10;
inline constexpr std::uint8_t kCardAllowed = 11;

// Decides a card shown at `door` (1..16; the event's port is door - 1) by the
// controller's clock, queues the event and returns its code.
std::uint8_t present_card(ControllerSim& sim, std::uint32_t card, unsigned door,
                          std::optional<std::uint16_t> pin = std::nullopt);

}  // namespace veko::sim
