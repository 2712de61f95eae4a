// The records a simulated controller keeps, in the byte layouts it stores and sends:
// E persons (26 bytes written, 24 kept), H persons (10 written, 8 kept), names,
// time zones, holiday tables, event replies and the clock. Tests decode what the
// server wrote with these, so a layout slip on the server side shows as a wrong field.
// Pure functions; any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/simulator/wire.h"

namespace veko::sim {

using Name16 = std::array<std::uint8_t, 16>;
using MonthDay = std::pair<std::uint8_t, std::uint8_t>;

template <class C>
concept ClockFields = requires(C c) {
  c.year;
  c.month;
  c.day;
  c.hour;
  c.minute;
  c.second;
  c.weekday;
};

// A controller clock reading: two-digit year, month, day, hour, minute, second and
// weekday (1 Sunday .. 7 Saturday). Converts to and from any record with these fields.
struct ClockReading {
  std::uint8_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t weekday = 0;

  constexpr ClockReading() = default;
  constexpr ClockReading(std::uint8_t y, std::uint8_t mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi,
                         std::uint8_t s, std::uint8_t wd)
      : year(y), month(mo), day(d), hour(h), minute(mi), second(s), weekday(wd) {}
  template <ClockFields C>
    requires(!std::derived_from<C, ClockReading>)
  constexpr ClockReading(const C& c)  // NOLINT: implicit on purpose
      : ClockReading(c.year, c.month, c.day, c.hour, c.minute, c.second, c.weekday) {}
  template <ClockFields C>
    requires(!std::derived_from<C, ClockReading>)
  constexpr operator C() const {
    C c{};
    c.year = year, c.month = month, c.day = day, c.hour = hour, c.minute = minute, c.second = second;
    c.weekday = weekday;
    return c;
  }
  bool operator==(const ClockReading&) const = default;
  template <ClockFields C>
    requires(!std::derived_from<C, ClockReading>)
  friend constexpr bool operator==(const ClockReading& a, const C& b) {
    return a == ClockReading(b);
  }

  // Seconds since 1970-01-01 00:00 of the local time it shows; none when no valid date-time.
  std::optional<std::int64_t> local_seconds() const;
  // The reading of a clock showing `local_seconds`, weekday from the date.
  static ClockReading at(std::int64_t local_seconds);
  // second, minute, hour, weekday, day, month, year: the order of 0x23 and 0x24.
  std::array<std::uint8_t, 7> wire() const;
  static ClockReading from_wire(std::span<const std::uint8_t, 7> b);

  // Readable in test failures: 20YY-MM-DD hh:mm:ss/weekday.
  friend std::ostream& operator<<(std::ostream& os, const ClockReading& c);
};

// 1 Sunday .. 7 Saturday for a day counted from 1970-01-01.
std::uint8_t weekday_of_day(std::int64_t days);

// E person as kept: the 24 bytes after the user address of the 26-byte record.
struct PersonE {
  std::uint32_t card = 0;
  std::uint16_t pin = 0;
  std::uint8_t mode = 0;  // 0 no passage, 1 card, 2 card or PIN, 3 card and PIN
  bool patrol = false, fp_card_omit = false, card_fp_omit = false, expire_enable = false, guest = false,
       pwd_change = false;
  std::uint8_t zone = 0;
  std::uint16_t doors = 0;
  std::array<std::uint8_t, 3> expire{};  // year within the century, month, day
  std::uint8_t level = 0;
  std::uint8_t zone2 = 0;
  bool antipassback = false;
  bool operator==(const PersonE&) const = default;
};
PersonE decode_person_e(std::span<const std::uint8_t, 24> kept);
std::array<std::uint8_t, 24> encode_person_e(const PersonE& p);

// H person as kept: the 8 bytes after the user address of the 10-byte record.
struct PersonH {
  std::uint32_t card = 0;
  std::uint16_t pin = 0;
  std::uint8_t option1 = 0;  // anti-passback bit 7, access mode bits 1-0
  std::uint8_t option2 = 0;  // time zone
  bool operator==(const PersonH&) const = default;
};
PersonH decode_person_h(std::span<const std::uint8_t, 8> kept);

// A time-zone record: flag and link, level, seven (start, end) minute pairs.
struct Zone {
  bool holiday_pass = false;
  std::uint8_t link = 0;
  std::uint8_t level = 0;
  std::array<std::pair<std::uint16_t, std::uint16_t>, 7> days{};
  bool operator==(const Zone&) const = default;
};
// Requires: at least 30 bytes.
Zone decode_zone(std::span<const std::uint8_t> rec);
std::array<std::uint8_t, 30> encode_zone(const Zone& z);

// The E holiday table up to its first pair whose month is FF or 00.
std::vector<MonthDay> holidays_of_table(std::span<const std::uint8_t, 240> table);
// The entries of the H holiday block whose month is not 0.
std::vector<MonthDay> holidays_of_block(std::span<const std::uint8_t, 240> block);

// A name's bytes without the trailing spaces it was padded with.
std::string name_bytes(const Name16& n);

// The fields of an event reply. The data is 21 bytes: node, second, minute, hour,
// weekday, day, month, year, port, user address (2), 0, extra, 0, 0, card bytes 1-2,
// two unused bytes, card bytes 3-4.
struct EventRecord {
  std::uint8_t code = 11;
  std::uint8_t node = 1;
  ClockReading at{26, 3, 9, 7, 5, 0, 2};
  std::uint8_t port = 1;
  std::uint16_t user = 0;
  std::uint32_t card = 0;
  std::uint8_t extra = 0;
};
Bytes event_data(const EventRecord& e);

// A 384-byte fingerprint block as a Fingerprint 9000 module keeps it: "FMR", a zero
// byte, four version bytes, the record length (big-endian 32-bit at offset 8), then
// `seed`-derived bytes up to the record length and zeros after it.
inline constexpr std::size_t kFmrBlockSize = 384;
Bytes fmr_block(std::uint32_t record_length, std::uint8_t seed);

}  // namespace veko::sim
