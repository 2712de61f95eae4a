#include "support/simulator/commands.h"

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace veko::sim {
namespace {

// Controllers here run on Taiwan time.
constexpr std::int64_t kLocalOffset = 8 * 3600;

// Waits for the next whole second so the clock then ticks in step with the host's.
std::int64_t next_local_second() {
  using namespace std::chrono;
  const auto next = ceil<seconds>(system_clock::now());
  std::this_thread::sleep_until(next);
  return next.time_since_epoch().count() + kLocalOffset;
}

// `user`: the position the controller reports it matched (0 for none);
// `extra`: a power saver's card in (1) or out (0).
void queue_swipe(ControllerSim& sim, unsigned long card, unsigned code, unsigned user, unsigned extra) {
  EventRecord e;
  sim.with_state([&](SimState& s) {
    e.at = s.clock;
    e.node = sim.node();
  });
  e.code = static_cast<std::uint8_t>(code);
  e.card = static_cast<std::uint32_t>(card);
  e.user = static_cast<std::uint16_t>(user);
  e.extra = static_cast<std::uint8_t>(extra);
  sim.push_event(SimEvent::of(e));
}

void seed_user(ControllerSim& sim, unsigned pos, unsigned long card, unsigned pin) {
  sim.with_state([&](SimState& s) {
    const auto p = static_cast<std::uint16_t>(pos);
    if (sim.series() == Series::H) {
      auto& kept = s.users_h[p];
      kept = {static_cast<std::uint8_t>(card >> 24), static_cast<std::uint8_t>(card >> 16),
              static_cast<std::uint8_t>(card >> 8), static_cast<std::uint8_t>(card),
              static_cast<std::uint8_t>(pin >> 8), static_cast<std::uint8_t>(pin), 1, 0};
      return;
    }
    PersonE person;
    person.card = static_cast<std::uint32_t>(card);
    person.pin = static_cast<std::uint16_t>(pin);
    person.mode = 1;
    person.doors = 1;
    s.users_e[p] = encode_person_e(person);
  });
}

// One auto-open row changed as if on the keypad: both doors, Sunday only.
void set_auto_open_row(ControllerSim& sim, unsigned row, unsigned start, unsigned stop) {
  sim.with_state([&](SimState& s) {
    const std::size_t r = row & 15;
    s.auto_open[2 * r] = static_cast<std::uint8_t>(start);
    s.auto_open[2 * r + 1] = static_cast<std::uint8_t>(start >> 8);
    s.auto_open[32 + 2 * r] = static_cast<std::uint8_t>(stop);
    s.auto_open[32 + 2 * r + 1] = static_cast<std::uint8_t>(stop >> 8);
    s.auto_open[64 + r] &= 0xFC;  // a clear bit selects the door
    s.auto_open[80 + r] = static_cast<std::uint8_t>(~0x02);
  });
}

// A person's lift relay mask changed in the H floor memory (four bytes, little-endian,
// per position from 0x2500), as the maker's own tool would leave it.
void set_lift_mask(ControllerSim& sim, unsigned pos, unsigned long mask) {
  sim.with_state([&](SimState& s) {
    const std::size_t at = 0x2500 + 4 * static_cast<std::size_t>(pos & 1023);
    for (std::size_t i = 0; i < 4; ++i) s.memory[at + i] = static_cast<std::uint8_t>(mask >> (8 * i));
  });
}

// "on" or "off" after a fault name; gives false for anything else.
bool switch_fault(ControllerSim& sim, const std::string& name, const std::string& value) {
  if (value != "on" && value != "off") return false;
  const bool on = value == "on";
  Faults f = sim.faults();
  if (name == "silence") f.silent = on;
  else if (name == "noack") f.no_ack = on;
  else if (name == "ignore-writes") f.ignore_writes = on;
  else return false;
  sim.set_faults(f);
  return true;
}

}  // namespace

std::string run_command(ControllerSim& sim, const std::string& line) {
  std::istringstream in(line);
  std::string word, value;
  in >> word;
  unsigned long card = 0;
  unsigned code = 11, pos = 0, pin = 0;
  long offset = 0;
  if (word == "swipe" && in >> card) {
    if (!(in >> code)) code = 11;
    unsigned extra = 0;
    if (!(in >> pos)) pos = 0;
    if (!(in >> extra)) extra = 0;
    queue_swipe(sim, card, code, pos, extra);
    return fmt::format("SWIPE {}", card);
  }
  if (word == "clock" && in >> offset) {
    sim.with_state([&](SimState& s) { s.clock = ClockReading::at(next_local_second() + offset); });
    return fmt::format("CLOCK {:+}", offset);
  }
  if (word == "skew" && in >> offset) {
    Faults f = sim.faults();
    f.clock_write_skew = static_cast<int>(offset);
    sim.set_faults(f);
    return fmt::format("SKEW {}", offset);
  }
  if (word == "user" && in >> pos >> card) {
    if (!(in >> pin)) pin = 0;
    seed_user(sim, pos, card, pin);
    return fmt::format("USER {} {}", pos, card);
  }
  if (word == "finger" && in >> pos >> code) {
    sim.with_state([&](SimState& s) {
      auto& blocks = s.fingerprints[pos];
      blocks.clear();
      for (unsigned i = 0; i < code; ++i)
        blocks.push_back(fmr_block(344 + 16 * i, static_cast<std::uint8_t>(pos + i)));
    });
    return fmt::format("FINGER {} {}", pos, code);
  }
  unsigned start = 0, stop = 0;
  if (word == "autoopen" && in >> pos >> start >> stop) {
    set_auto_open_row(sim, pos, start, stop);
    return fmt::format("AUTOOPEN {}", pos);
  }
  if (word == "lift" && in >> pos >> card) {
    set_lift_mask(sim, pos, card);
    return fmt::format("LIFT {} {}", pos, card);
  }
  if (in >> value && switch_fault(sim, word, value)) return fmt::format("FAULT {} {}", word, value);
  return "? " + line;
}

}  // namespace veko::sim
