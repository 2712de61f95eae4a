/*
 * Translates between typed controller records and the bytes of the wire protocol. The builders lay
 * out a data field and pass it to build_frame with a command code; the parsers take reply data,
 * check its length where they return an optional, and pick fields by fixed offset. Several replies
 * carry one leading byte before the payload, which is why offsets there start at 1 or the view is
 * shifted first. Builders and parsers of the same record must keep matching offsets, so a layout
 * change has to be made on both sides. Nothing here does any input or output or keeps state
 * between calls.
 */
#include "protocol/commands.h"

#include <algorithm>

namespace veko::protocol {

Bytes build_param_read_frame(std::uint8_t node, std::uint8_t block) {
  const std::uint8_t d[] = {block};
  return build_frame(node, cmd::kReadParams, d);
}

Bytes build_eeprom_read_frame(std::uint8_t node, std::uint16_t address, std::uint8_t length) {
  // This shares its command code with build_param_read_frame and differs by sending three data
  // bytes instead of one. The address goes high byte first, and a length above 32 is cut to 32.
  const std::uint8_t d[] = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                            std::min<std::uint8_t>(length, 32)};
  return build_frame(node, cmd::kReadParams, d);
}

Bytes build_param_write_frame(std::uint8_t node, ByteView block0) {
  Bytes d{0x00, node};
  // The first byte of block0 is not sent; the node number stands in its place. A block of one byte
  // or none leaves just the two leading bytes.
  if (block0.size() > 1) d.insert(d.end(), block0.begin() + 1, block0.end());
  return build_frame(node, cmd::kWriteParams, d);
}

// The wire runs from seconds up to year, with the weekday between hour and day. parse_clock_reply
// expects the same order after one leading byte.
std::array<std::uint8_t, 7> clock_wire_bytes(const ControllerClock& c) {
  return {c.second, c.minute, c.hour, c.weekday, c.day, c.month, c.year};
}

Bytes build_set_clock_frame(std::uint8_t node, const ControllerClock& c) {
  auto b = clock_wire_bytes(c);
  return build_frame(node, cmd::kSetClock, b);
}

std::uint8_t person_mode_byte(const CtrlUser& u) {
  // With roveva_mode 2, expire_enable 1 and the rest 0 the byte is 0x84.
  return static_cast<std::uint8_t>(((u.roveva_mode & 3) << 6) | (u.patrol << 5) | (u.fp_card_omit << 4) |
                                   (u.card_fp_omit << 3) | (u.expire_enable << 2) | (u.guest << 1) |
                                   (u.pwd_change ? 1 : 0));
}

// The record opens with the user address. decode_user_e finds the shared fields two bytes earlier,
// because the record it reads has no address in front.
std::array<std::uint8_t, 26> person_record_e(const CtrlUser& u) {
  Bytes r;
  put16(r, u.user_addr);
  put32(r, 0);
  put32(r, u.card_tag);
  put16(r, 0);
  put16(r, u.pin);
  r.push_back(person_mode_byte(u));
  r.push_back(u.zone & 0x3F);
  put16(r, u.doors);
  r.insert(r.end(), u.expire.begin(), u.expire.end());
  r.push_back(static_cast<std::uint8_t>(((u.level & 3) << 6) | (u.zone2 & 0x3F)));
  r.push_back(u.antipassback ? 0x80 : 0x00);
  r.insert(r.end(), 3, 0);
  std::array<std::uint8_t, 26> out{};
  // The fields must add up to no more than 26 bytes, since std::copy does not check the size of
  // `out`.
  std::copy(r.begin(), r.end(), out.begin());
  return out;
}

Bytes build_person_frame(std::uint8_t node, const CtrlUser& u) {
  Bytes d{1};
  auto rec = person_record_e(u);
  d.insert(d.end(), rec.begin(), rec.end());
  return build_frame(node, cmd::kWritePersons, d);
}

Result<Bytes> build_persons_frame(std::uint8_t node, const std::vector<CtrlUser>& users) {
  // Nine records of 26 bytes plus the count byte make 235 data bytes.
  if (users.empty() || users.size() > 9) return fail("人員批次筆數必須為 1~9");
  Bytes d{static_cast<std::uint8_t>(users.size())};
  for (const auto& u : users) {
    auto rec = person_record_e(u);
    d.insert(d.end(), rec.begin(), rec.end());
  }
  return build_frame(node, cmd::kWritePersons, d);
}

// Same command code as the 26-byte records, but a shorter layout for a single user with no count
// byte in front.
Bytes build_user_frame_h(std::uint8_t node, std::uint16_t user_addr, const CtrlUserH& u) {
  Bytes d;
  put16(d, user_addr);
  put32(d, u.card_tag);
  put16(d, u.pin);
  d.push_back(u.option1);
  d.push_back(u.option2);
  return build_frame(node, cmd::kWritePersons, d);
}

Bytes build_name_frame(std::uint8_t node, std::uint16_t start, const Name16& name) {
  // Dereferencing is sound here: a single name passes the count check, and even start 65535 plus
  // one name stays within 65536.
  return *build_names_frame(node, start, {name});
}

Result<Bytes> build_names_frame(std::uint8_t node, std::uint16_t start, const std::vector<Name16>& names) {
  if (names.empty() || names.size() > 15) return fail("姓名批次筆數必須為 1~15");
  // The last position is 65535, so one name may start there but two may not.
  if (std::size_t{start} + names.size() > 65536) return fail("姓名批次超出用戶位置範圍");
  Bytes d{0x00};
  put16(d, start);
  d.push_back(static_cast<std::uint8_t>(names.size()));
  for (const auto& n : names) d.insert(d.end(), n.begin(), n.end());
  return build_frame(node, cmd::kNames, d);
}

namespace {
// Two header bytes and seven start/end pairs of 16 bits come to 30 bytes. The top bit of the first
// byte is the holiday flag, leaving seven bits for the link.
Bytes timezone_bytes(const TimeZone& tz, std::uint8_t link) {
  Bytes r;
  r.push_back(static_cast<std::uint8_t>((tz.holiday_pass ? 0x80 : 0) | (link & 0x7F)));
  r.push_back(tz.level);
  for (const auto& [start, end] : tz.days) {
    put16(r, start);
    put16(r, end);
  }
  return r;
}
}  // namespace

std::array<std::uint8_t, 30> timezone_record_e(const TimeZone& tz) {
  // The link is masked and then limited to 64, so 100 is written as 64.
  auto b = timezone_bytes(tz, std::min<std::uint8_t>(tz.link & 0x7F, 64));
  std::array<std::uint8_t, 30> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

std::array<std::uint8_t, 32> build_timezone_record_h(const TimeZone& tz) {
  // Here the link is just masked to seven bits, without the limit of 64. The last two of the 32
  // bytes stay zero.
  auto b = timezone_bytes(tz, tz.link);
  std::array<std::uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TimeZone timezone_from_record(ByteView r, unsigned index) {
  TimeZone tz;
  tz.index = index;
  // A record that is too short yields a default zone carrying just its index, so the caller gets
  // no error. The last pair ends at byte 29, hence the minimum of 30.
  if (r.size() < 30) return tz;
  tz.holiday_pass = (r[0] & 0x80) != 0;
  tz.link = r[0] & 0x7F;
  tz.level = r[1];
  for (std::size_t i = 0; i < 7; ++i) tz.days[i] = {be16(r, 2 + i * 4), be16(r, 4 + i * 4)};
  return tz;
}

std::array<std::uint8_t, 240> build_holidays_h(const std::vector<MonthDay>& entries, std::size_t count) {
  std::array<std::uint8_t, 240> block{};
  // Entries past `count` or past the 120 pairs the block holds are dropped; unused pairs stay
  // zero.
  const std::size_t n = std::min({entries.size(), count, std::size_t{120}});
  for (std::size_t i = 0; i < n; ++i) {
    block[i * 2] = entries[i].first;
    block[i * 2 + 1] = entries[i].second;
  }
  return block;
}

std::vector<Bytes> holiday_chunk_frames_h(std::uint8_t node, const std::array<std::uint8_t, 240>& block) {
  std::vector<Bytes> frames;
  for (std::size_t k = 0; k * 32 < block.size(); ++k) {
    const std::size_t len = std::min<std::size_t>(32, block.size() - k * 32);
    // Each entry takes two bytes, so 32 bytes are 16 entries: the first byte is the starting entry
    // and the second the number of entries. The 240 bytes make eight frames, the last starting at
    // entry 112 with 8 entries.
    Bytes d{static_cast<std::uint8_t>(k * 16), static_cast<std::uint8_t>(len / 2)};
    d.insert(d.end(), block.begin() + k * 32, block.begin() + k * 32 + len);
    frames.push_back(build_frame(node, cmd::kHolidays, d));
  }
  return frames;
}

std::optional<ControllerClock> parse_clock_reply(ByteView d) {
  if (d.size() < 8) return std::nullopt;
  return ControllerClock{d[7], d[6], d[5], d[3], d[2], d[1], d[4]};
}

std::optional<OptionsBlock> parse_options_block(ByteView d) {
  if (d.size() < 51) return std::nullopt;
  // From here on offsets count from the block's own first byte, after the reply's leading byte.
  ByteView b = d.subspan(1);
  OptionsBlock o;
  o.block.assign(b.begin(), b.end());
  o.type_byte = b[0];
  o.main_door = b[1];
  o.wg_door = b[2];
  o.edit_password = be32(b, 3);
  o.general_password = be16(b, 15);
  o.same_card_interval = be16(b, 23);
  o.relay_main = be16(b, 25);
  o.relay_wg = be16(b, 27);
  o.relay_alarm = be16(b, 29);
  o.main_option = b[31];
  o.wg_option = b[32];
  o.main_option2 = b[33];
  o.wg_option2 = b[34];
  o.close_delay_main = b[35];
  o.close_delay_wg = b[36];
  o.access_mode = b[38];
  static constexpr std::uint8_t kUart[] = {0, 1, 2, 1};
  // Only the low two bits count; values 1 and 3 both mean mode 1.
  o.uart2_mode = kUart[b[42] & 3];
  o.capacity_mode = b[48];
  return o;
}

std::optional<DoorOptions> parse_door_options(ByteView d) {
  // The highest offset read is b[45], which is d[46], so 47 bytes are enough.
  if (d.size() < 47) return std::nullopt;
  ByteView b = d.subspan(1);
  DoorOptions o;
  // The flags of one door are split over two bytes that are not adjacent: 31 with 33, and 32 with
  // 34.
  o.main = unpack_option_bits(b[31], b[33]);
  o.wg = unpack_option_bits(b[32], b[34]);
  o.duress = be16(b, 17);
  o.close_delay_main = b[35];
  o.close_delay_wg = b[36];
  o.arm_delay = b[40];
  o.alarm_delay = b[41];
  o.lockout_errors = b[45];
  return o;
}

std::optional<RelayTimes> parse_relay_time_reply(ByteView d) {
  if (d.size() < 9) return std::nullopt;
  return RelayTimes{{be16(d, 1), be16(d, 3), be16(d, 5), be16(d, 7)}};
}

std::optional<RovevaModeFlags> parse_door_flags(ByteView d) {
  if (d.size() < 6) return std::nullopt;
  return RovevaModeFlags{{d[1] != 0, d[2] != 0, d[3] != 0}, {d[4], d[5]}};
}

std::optional<MasterCardSlots> parse_slot_block(ByteView d) {
  // One leading byte and three slots of eight bytes need 25 bytes.
  if (d.size() <= 24) return std::nullopt;
  MasterCardSlots s{};
  for (std::size_t i = 0; i < 3; ++i) std::copy_n(d.begin() + 1 + i * 8, 8, s[i].begin());
  return s;
}

std::optional<Bytes> eeprom_reply_data(const ControllerFrame& f, std::uint8_t node, std::size_t length) {
  // A reply counts only if it is addressed to 0, names the expected node in its first data byte
  // and has exactly the requested length after it. This keeps another node's answer from being
  // taken for this one.
  if (f.dest != 0 || f.code != kReplyData || f.data.empty() || f.data[0] != node ||
      f.data.size() != length + 1)
    return std::nullopt;
  return Bytes(f.data.begin() + 1, f.data.end());
}

// There is no length check: the caller must pass at least 21 bytes.
CtrlUserE decode_user_e(ByteView r) {
  CtrlUserE u;
  u.card_tag = be32(r, 4);
  u.pin = be16(r, 10);
  u.mode = r[12];
  u.zone = r[13];
  u.doors = be16(r, 14);
  u.expire = {r[16], r[17], r[18]};
  u.level_zone2 = r[19];
  u.antipassback = r[20];
  return u;
}

// Needs at least 8 bytes, laid out as build_user_frame_h writes them after the address.
CtrlUserH decode_user_h(ByteView r) { return CtrlUserH{be32(r, 0), be16(r, 4), r[6], r[7]}; }

Name16 pad_name16(ByteView name) {
  Name16 out;
  out.fill(0x20);
  // Longer names are cut by byte count, regardless of character boundaries; shorter ones keep the
  // space padding.
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 16), out.begin());
  return out;
}

// The year is sent as two digits, so dates outside 2000 to 2099 give nullopt. Monday (0) becomes 2
// and Sunday (6) becomes 1.
std::optional<ControllerClock> controller_clock_bytes(NaiveDate local_date, std::uint32_t second_of_day) {
  const int y = local_date.year();
  if (y < 2000 || y > 2099) return std::nullopt;
  // weekday_of: 0 = Monday; controllers count 1 = Sunday.
  const unsigned wd = (weekday_of(local_date) + 1) % 7 + 1;
  return ControllerClock{static_cast<std::uint8_t>(y - 2000),
                         static_cast<std::uint8_t>(local_date.month()),
                         static_cast<std::uint8_t>(local_date.day()),
                         static_cast<std::uint8_t>(second_of_day / 3600 % 24),
                         static_cast<std::uint8_t>(second_of_day / 60 % 60),
                         static_cast<std::uint8_t>(second_of_day % 60),
                         static_cast<std::uint8_t>(wd)};
}

namespace {
// Bit position of flags 0 to 6 in the first option byte. Bit 2 belongs to no flag, so
// pack_option_bits carries it over from the old byte.
constexpr int kFirstBits[7] = {7, 6, 5, 4, 3, 1, 0};
constexpr int kSecondBits[3] = {2, 1, 0};
}  // namespace

std::uint8_t pack_option_bits(const DoorFlags& f, std::uint8_t old) {
  // Flags 0 and 5 with an old byte of 0x04 give 0x80 | 0x02 | 0x04 = 0x86.
  std::uint8_t v = old & 0x04;
  for (int i = 0; i < 7; ++i)
    if (f[i]) v |= static_cast<std::uint8_t>(1 << kFirstBits[i]);
  return v;
}

std::uint8_t pack_option_bits2(const DoorFlags& f, std::uint8_t old) {
  // Flags 7 to 9 use the low three bits; the upper five are kept from `old`, so the caller must
  // supply the current byte.
  std::uint8_t v = old & 0xF8;
  for (int i = 0; i < 3; ++i)
    if (f[7 + i]) v |= static_cast<std::uint8_t>(1 << kSecondBits[i]);
  return v;
}

// Reverses both packers for the ten flags. Bits that belong to no flag are dropped, so the flags
// alone cannot rebuild the original bytes.
DoorFlags unpack_option_bits(std::uint8_t first, std::uint8_t second) {
  DoorFlags f{};
  for (int i = 0; i < 7; ++i) f[i] = (first >> kFirstBits[i]) & 1;
  for (int i = 0; i < 3; ++i) f[7 + i] = (second >> kSecondBits[i]) & 1;
  return f;
}

}  // namespace veko::protocol
