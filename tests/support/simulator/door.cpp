/*
 * Answers door commands by changing and reporting the DoorState, and judges a shown card against
 * the stored users, zones and holidays. In answer_door a request passes the misbehaviour switches,
 * then act, then status_frame, so the reply shows the state after the action. present_card runs
 * decide under with_state, decide asks zone_open about the user's zone, and the verdict goes into
 * the simulator's event queue.
 */
#include "support/simulator/door.h"

#include <algorithm>
#include <set>

#include "support/simulator/controller_sim.h"

namespace veko::sim {
namespace {

constexpr std::uint8_t kData = 3;

Bytes status_frame(const DoorState& d, bool e, std::uint8_t src) {
  if (!e) return wire::short_frame(0x00, kData, Bytes{src, 0x00, d.h_status, 0x00, 0x00, 0x00});
  Bytes body{src, d.fw, d.inputs, d.relays, 0x00, 0x00, 0x00, d.armed};
  return wire::short_frame(0x00, kData, body);
}

// On the E series a set relay bit 0 means locked, so 0x82 clears it (0x11 becomes 0x10) and 0x83
// sets it again. The H series has the opposite sense: bit 6 is set while the door is held open.
void act(DoorState& d, bool e, std::uint8_t action) {
  if (d.ignore_actions) return;
  switch (action) {
    case 0x80: e ? void(d.armed |= 0x01) : void(d.h_status |= 0x10); break;
    case 0x81: e ? void(d.armed &= ~0x01) : void(d.h_status &= ~0x10); break;
    case 0x82: e ? void(d.relays &= ~0x01) : void(d.h_status |= 0x40); break;
    case 0x83: e ? void(d.relays |= 0x01) : void(d.h_status &= ~0x40); break;
    default: break;  // 0x00 reads; 0x84 pulses the relay and leaves it as it was
  }
}

// Works in minutes of the day, start inclusive and end exclusive: 540 to 1080 admits 540 but not
// 1080. An end of 1439 also admits minute 1439 itself, and the pair 0, 0 is never open.
bool in_interval(std::pair<std::uint16_t, std::uint16_t> day, unsigned m) {
  const auto [start, end] = day;
  return ((start != 0 && m >= start) || (start == 0 && end != 0)) && (m < end || end == 1439);
}

std::optional<Zone> zone_record(const SimState& s, bool e, unsigned n) {
  if (e) {
    auto it = s.zones_e.find(static_cast<std::uint8_t>(n));
    if (it == s.zones_e.end()) return std::nullopt;
    return decode_zone(it->second);
  }
  // Zone 11 starts at 0x23E0 and its 30 bytes end just before kHolidayBlockH; a higher number
  // would read holiday bytes as a zone.
  if (n < 1 || n > 11) return std::nullopt;
  return decode_zone(std::span<const std::uint8_t>(s.memory).subspan(kZoneBaseH + 32 * n, 30));
}

// The controller's zone rule: links followed, a holiday skips zones without the pass.
bool zone_open(const SimState& s, bool e, unsigned zone, const ClockReading& now) {
  if (zone == 0) return true;
  const unsigned limit = e ? 63 : 11;
  std::vector<MonthDay> holidays =
      e ? holidays_of_table(s.holidays_e)
        : holidays_of_block(std::span<const std::uint8_t, 240>(s.memory.data() + kHolidayBlockH, 240));
  const bool holiday = std::find(holidays.begin(), holidays.end(), MonthDay{now.month, now.day}) != holidays.end();
  const unsigned minute = now.hour * 60u + now.minute;
  // The reading counts Sunday as 1 up to Saturday as 7, while the zone's days start with Sunday at
  // index 0.
  const unsigned weekday = (now.weekday + 6) % 7;  // Sunday 0
  std::set<unsigned> seen;
  for (unsigned n = zone; n >= 1 && n <= 63;) {
    // Links such as 2 to 3 to 2 would loop forever without the seen set; a repeated zone counts as
    // closed.
    if (n > limit || !seen.insert(n).second) return false;
    auto z = zone_record(s, e, n);
    if (!z) return false;
    if ((!holiday || z->holiday_pass) && in_interval(z->days[weekday], minute)) return true;
    n = z->link;
  }
  return false;
}

struct Found {
  std::uint16_t user = 0;
  std::uint8_t code = kCardUnknown;
};

// The first user in position order who holds the card settles the result, and the order of the
// checks picks the code when several would fail. Card 0 matches nobody, so a user without a card
// is not found by it.
Found decide(const SimState& s, bool e, std::uint32_t card, unsigned door, bool with_pin) {
  const ClockReading now = s.clock;
  if (e) {
    for (const auto& [pos, kept] : s.users_e) {
      const PersonE p = decode_person_e(kept);
      if (card == 0 || p.card != card) continue;
      if (p.mode == 0) return {pos, kCardNoAccess};
      if (!(p.doors & (1u << (door - 1)))) return {pos, kCardNoDoor};
      // Strictly less, so the card still works on its expiry date.
      if (p.expire_enable && std::tuple(p.expire[0], p.expire[1], p.expire[2]) <
                                 std::tuple(now.year, now.month, now.day))
        return {pos, kCardExpired};
      if (!zone_open(s, true, p.zone & 0x3F, now)) return {pos, kCardZoneClosed};
      return {pos, with_pin ? kCardWithPin : kCardAllowed};
    }
    return {};
  }
  for (const auto& [pos, kept] : s.users_h) {
    const PersonH p = decode_person_h(kept);
    if (card == 0 || p.card != card) continue;
    if ((p.option1 & 0x03) == 0) return {pos, kCardNoAccess};
    if (!zone_open(s, false, p.option2, now)) return {pos, kCardZoneClosed};
    return {pos, with_pin ? kCardWithPin : kCardAllowed};
  }
  return {};
}

}  // namespace

Bytes answer_door(SimState& s, bool e, std::uint8_t node, std::uint8_t src, const Bytes& data) {
  DoorState& d = s.door;
  if (d.silent) return {};
  if (d.oversize) return Bytes(5000, 0x00);
  if (data.size() != (e ? 2u : 1u)) return wire::short_frame(0x00, 5, Bytes{src});
  act(d, e, data[0]);
  Bytes out = status_frame(d, e, src);
  if (e && d.e_data_len) {
    Bytes body{src, d.fw, d.inputs, d.relays, 0x00, 0x00, 0x00, d.armed};
    body.resize(*d.e_data_len);
    out = wire::short_frame(0x00, kData, body);
  }
  if (!e && d.noisy) {
    Bytes noise{0x00, 0x7E, 0x02, 0xA5};
    const Bytes other = wire::short_frame(0x00, kData, Bytes{static_cast<std::uint8_t>(node + 1), 0, 0x40, 0, 0, 0});
    noise.insert(noise.end(), other.begin(), other.end());
    out.insert(out.begin(), noise.begin(), noise.end());
  }
  return out;
}

std::uint8_t present_card(ControllerSim& sim, std::uint32_t card, unsigned door, std::optional<std::uint16_t> pin) {
  Found f;
  ClockReading at;
  // Verdict and time are taken under one lock, so the event carries the time the decision used.
  // The event is queued after with_state returns because the simulator's mutex is not recursive.
  sim.with_state([&](SimState& s) {
    f = decide(s, sim.series() == Series::E, card, door, pin.has_value());
    at = s.clock;
  });
  EventRecord ev;
  ev.code = f.code;
  ev.node = sim.node();
  ev.at = at;
  ev.port = static_cast<std::uint8_t>(door - 1);
  ev.user = f.user;
  ev.card = card;
  sim.push_event(SimEvent::of(ev));
  return f.code;
}

}  // namespace veko::sim
