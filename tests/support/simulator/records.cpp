/*
 * Converts between the controller's byte layouts and plain structs for clocks, persons, zones,
 * holidays, names and events, and builds fingerprint test blocks. Multi-byte numbers are
 * big-endian throughout. The clock functions go through seconds counted from 1970 in local time,
 * so calendar arithmetic is left to std::chrono, and the encoders write the same offsets the
 * decoders read.
 */
#include "support/simulator/records.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace veko::sim {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kDay = 86'400;

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

void put_be16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Rounds down where plain division rounds toward zero: -1 over 86,400 gives -1, not 0, which keeps
// the seconds left within the day from going negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

// Days count from 1970-01-01, and the result runs from 1 for Sunday to 7 for Saturday; day 0, a
// Thursday, gives 5.
std::uint8_t weekday_of_day(std::int64_t days) {
  const chr::sys_days d{chr::days{days}};
  return static_cast<std::uint8_t>(chr::weekday{d}.c_encoding() + 1);
}

// Returns nothing for an impossible date or time such as 30 February. The weekday is not checked
// and does not affect the result.
std::optional<std::int64_t> ClockReading::local_seconds() const {
  const chr::year_month_day ymd{chr::year{2000 + year}, chr::month{month}, chr::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  return days * kDay + hour * 3600 + minute * 60 + second;
}

// The year is stored in one byte as an offset from 2000, so it holds 2000 to 2255. Within the day,
// 45,296 seconds splits into 12:34:56.
ClockReading ClockReading::at(std::int64_t local_seconds) {
  const std::int64_t days = floor_div(local_seconds, kDay);
  const std::int64_t secs = local_seconds - days * kDay;
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  return ClockReading{static_cast<std::uint8_t>(static_cast<int>(ymd.year()) - 2000),
                      static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                      static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day())),
                      static_cast<std::uint8_t>(secs / 3600),
                      static_cast<std::uint8_t>(secs / 60 % 60),
                      static_cast<std::uint8_t>(secs % 60),
                      weekday_of_day(days)};
}

std::array<std::uint8_t, 7> ClockReading::wire() const { return {second, minute, hour, weekday, day, month, year}; }

// The wire order is second first with the weekday in the middle at index 3, while the struct
// starts with the year and ends with the weekday.
ClockReading ClockReading::from_wire(std::span<const std::uint8_t, 7> b) {
  return ClockReading{b[6], b[5], b[4], b[2], b[1], b[0], b[3]};
}

std::ostream& operator<<(std::ostream& os, const ClockReading& c) {
  return os << fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}/{}", c.year, c.month, c.day, c.hour, c.minute,
                           c.second, c.weekday);
}

PersonE decode_person_e(std::span<const std::uint8_t, 24> k) {
  PersonE p;
  p.card = be32(k, 4);
  p.pin = wire::be16(k, 10);
  // Byte 12 packs the two-bit mode above six flags: 0x84 gives mode 2 with expire_enable set.
  const std::uint8_t m = k[12];
  p.mode = m >> 6;
  p.patrol = m & 0x20;
  p.fp_card_omit = m & 0x10;
  p.card_fp_omit = m & 0x08;
  p.expire_enable = m & 0x04;
  p.guest = m & 0x02;
  p.pwd_change = m & 0x01;
  p.zone = k[13] & 0x3F;
  p.doors = wire::be16(k, 14);
  p.expire = {k[16], k[17], k[18]};
  p.level = k[19] >> 6;
  p.zone2 = k[19] & 0x3F;
  p.antipassback = k[20] & 0x80;
  return p;
}

// Bytes that decode_person_e does not read are left zero, so decoding a stored record and encoding
// it again does not preserve them.
std::array<std::uint8_t, 24> encode_person_e(const PersonE& p) {
  std::array<std::uint8_t, 24> k{};
  put_be32(k, 4, p.card);
  put_be16(k, 10, p.pin);
  k[12] = static_cast<std::uint8_t>((p.mode & 3) << 6 | p.patrol << 5 | p.fp_card_omit << 4 | p.card_fp_omit << 3 |
                                    p.expire_enable << 2 | p.guest << 1 | p.pwd_change);
  k[13] = p.zone & 0x3F;
  put_be16(k, 14, p.doors);
  k[16] = p.expire[0], k[17] = p.expire[1], k[18] = p.expire[2];
  // Masking zone2 keeps a value above 63 from spilling into the level bits; level 1 with zone2 5
  // gives 0x45.
  k[19] = static_cast<std::uint8_t>((p.level & 3) << 6 | (p.zone2 & 0x3F));
  k[20] = p.antipassback ? 0x80 : 0x00;
  return k;
}

PersonH decode_person_h(std::span<const std::uint8_t, 8> k) {
  return PersonH{be32(k, 0), wire::be16(k, 4), k[6], k[7]};
}

// The caller must supply at least 30 bytes: two of header, then a start and an end of two bytes
// each for seven days. A first byte of 0x85 means holiday pass with link 5.
Zone decode_zone(std::span<const std::uint8_t> rec) {
  Zone z;
  z.holiday_pass = rec[0] & 0x80;
  z.link = rec[0] & 0x7F;
  z.level = rec[1];
  for (std::size_t d = 0; d < 7; ++d) z.days[d] = {wire::be16(rec, 2 + 4 * d), wire::be16(rec, 4 + 4 * d)};
  return z;
}

std::array<std::uint8_t, 30> encode_zone(const Zone& z) {
  std::array<std::uint8_t, 30> r{};
  r[0] = static_cast<std::uint8_t>((z.holiday_pass ? 0x80 : 0) | (z.link & 0x7F));
  r[1] = z.level;
  for (std::size_t d = 0; d < 7; ++d) {
    put_be16(r, 2 + 4 * d, z.days[d].first);
    put_be16(r, 4 + 4 * d, z.days[d].second);
  }
  return r;
}

// The first pair whose month is 0x00 or 0xFF ends the list. Given 01 01 00 00 0C 19, only 1
// January is returned, while holidays_of_block skips the gap and also returns 25 December.
std::vector<MonthDay> holidays_of_table(std::span<const std::uint8_t, 240> t) {
  std::vector<MonthDay> out;
  for (std::size_t i = 0; i < 240; i += 2) {
    if (t[i] == 0xFF || t[i] == 0x00) break;
    out.emplace_back(t[i], t[i + 1]);
  }
  return out;
}

std::vector<MonthDay> holidays_of_block(std::span<const std::uint8_t, 240> b) {
  std::vector<MonthDay> out;
  for (std::size_t i = 0; i < 240; i += 2)
    if (b[i] != 0) out.emplace_back(b[i], b[i + 1]);
  return out;
}

// Only trailing padding is removed; inner spaces stay, and a name of all spaces becomes empty.
std::string name_bytes(const Name16& n) {
  std::string s(n.begin(), n.end());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Bytes event_data(const EventRecord& e) {
  Bytes d(21, 0);
  d[0] = e.node;
  d[1] = e.at.second;
  d[2] = e.at.minute;
  d[3] = e.at.hour;
  d[4] = e.at.weekday;
  d[5] = e.at.day;
  d[6] = e.at.month;
  d[7] = e.at.year;
  d[8] = e.port;
  d[9] = static_cast<std::uint8_t>(e.user >> 8);
  d[10] = static_cast<std::uint8_t>(e.user);
  d[12] = e.extra;
  // The card number is split into two halves that are not adjacent: 0x12345678 puts 12 34 at 15
  // and 16, and 56 78 at 19 and 20.
  d[15] = static_cast<std::uint8_t>(e.card >> 24);
  d[16] = static_cast<std::uint8_t>(e.card >> 16);
  d[19] = static_cast<std::uint8_t>(e.card >> 8);
  d[20] = static_cast<std::uint8_t>(e.card);
  return d;
}

// The header carries the full record_length even when the record is longer than one block; the
// filling stops at whichever ends first. A length of 20 fills bytes 12 to 19 and leaves the rest
// zero. The pattern depends only on seed and position, so a test can rebuild the same block for
// comparison.
Bytes fmr_block(std::uint32_t record_length, std::uint8_t seed) {
  Bytes b(kFmrBlockSize, 0);
  b[0] = 'F', b[1] = 'M', b[2] = 'R', b[3] = 0;
  b[4] = ' ', b[5] = '2', b[6] = '0', b[7] = 0;
  b[8] = static_cast<std::uint8_t>(record_length >> 24);
  b[9] = static_cast<std::uint8_t>(record_length >> 16);
  b[10] = static_cast<std::uint8_t>(record_length >> 8);
  b[11] = static_cast<std::uint8_t>(record_length);
  for (std::size_t i = 12; i < std::min<std::size_t>(record_length, kFmrBlockSize); ++i)
    b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return b;
}

}  // namespace veko::sim
