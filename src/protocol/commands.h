// The controller command vocabulary: request builders and reply decoders for
// persons, names, parameters, clock, time zones and holidays of the E and H series.
// Pure functions over bytes and records; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/datetime.h"
#include "protocol/frame.h"

namespace veko::protocol {

namespace cmd {
inline constexpr std::uint8_t kReadParams = 0x12;
inline constexpr std::uint8_t kPoll = 0x18;
inline constexpr std::uint8_t kWriteParams = 0x20;
inline constexpr std::uint8_t kDoor = 0x21;
inline constexpr std::uint8_t kSetClock = 0x23;
inline constexpr std::uint8_t kReadClock = 0x24;
inline constexpr std::uint8_t kEvent = 0x25;
inline constexpr std::uint8_t kTimeZone = 0x2A;
inline constexpr std::uint8_t kHolidays = 0x2C;
inline constexpr std::uint8_t kNames = 0x2E;
inline constexpr std::uint8_t kAdvance = 0x37;
inline constexpr std::uint8_t kWritePersons = 0x83;
inline constexpr std::uint8_t kReadPersons = 0x87;
inline constexpr std::uint8_t kRead = 0x52;  // the letter R in E table reads
}  // namespace cmd

// One time zone as the time-zone builder gives it: 7 day slots in record order.
struct TimeZone {
  unsigned index = 0;
  bool holiday_pass = false;
  std::uint8_t link = 0;
  std::uint8_t level = 0;
  std::array<std::pair<std::uint16_t, std::uint16_t>, 7> days{};
  // The comparison includes index, so the same schedule under two indexes counts as different.
  bool operator==(const TimeZone&) const = default;
};

// Input for the person builders, with the options as separate fields; person_mode_byte and
// person_record_e turn it into bytes. Reading back yields CtrlUserE, which holds no address, so
// the caller must remember which one it asked for.
struct CtrlUser {
  std::uint16_t user_addr = 0;
  std::uint32_t card_tag = 0;
  std::uint16_t pin = 0;
  std::uint8_t roveva_mode = 0;
  std::uint8_t zone = 0;
  std::uint16_t doors = 0;
  std::array<std::uint8_t, 3> expire{};
  std::uint8_t level = 0;
  std::uint8_t zone2 = 0;
  bool patrol = false;
  bool fp_card_omit = false;
  bool card_fp_omit = false;
  bool expire_enable = false;
  bool guest = false;
  bool pwd_change = false;
  bool antipassback = false;
};

// A person as read back from an E controller (0x87).
struct CtrlUserE {
  std::uint32_t card_tag = 0;
  std::uint16_t pin = 0;
  std::uint16_t doors = 0;
  std::uint8_t mode = 0;
  std::uint8_t zone = 0;
  std::array<std::uint8_t, 3> expire{};
  std::uint8_t level_zone2 = 0;
  std::uint8_t antipassback = 0;
  bool operator==(const CtrlUserE&) const = default;
  // A mode of 0x40 or more keeps the slot in use even without card and PIN: 0x3F still passes as
  // empty, 0x40 does not. Doors, zone and expire are ignored, so values left there do not make a
  // slot occupied.
  bool empty_slot() const { return card_tag == 0 && pin == 0 && mode < 0x40; }
};

// The fields add up to 4 + 2 + 1 + 1 = 8 bytes, the record length decode_user_h takes. The address
// is not among them, so build_user_frame_h asks for it separately.
struct CtrlUserH {
  std::uint32_t card_tag = 0;
  std::uint16_t pin = 0;
  std::uint8_t option1 = 0;
  std::uint8_t option2 = 0;
  bool operator==(const CtrlUserH&) const = default;
  bool all_zero() const { return card_tag == 0 && pin == 0 && option1 == 0 && option2 == 0; }
};

struct ControllerClock {
  std::uint8_t year = 0;  // year - 2000
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint8_t weekday = 0;  // 1 = Sunday .. 7 = Saturday
  bool operator==(const ControllerClock&) const = default;
};

// The raw block stays beside the decoded fields, so bytes without a field of their own are not
// lost. The two are not linked: changing a field leaves block as it was.
struct OptionsBlock {
  Bytes block;  // the whole parameter block 0
  std::uint8_t type_byte = 0;
  std::uint8_t main_door = 0;
  std::uint8_t wg_door = 0;
  std::uint32_t edit_password = 0;
  std::uint16_t general_password = 0;
  std::uint16_t same_card_interval = 0;
  std::uint16_t relay_main = 0;
  std::uint16_t relay_wg = 0;
  std::uint16_t relay_alarm = 0;
  std::uint8_t main_option = 0;
  std::uint8_t wg_option = 0;
  std::uint8_t main_option2 = 0;
  std::uint8_t wg_option2 = 0;
  std::uint8_t close_delay_main = 0;
  std::uint8_t close_delay_wg = 0;
  std::uint8_t access_mode = 0;
  std::uint8_t uart2_mode = 0;  // 0..3, 4 undeterminable
  std::uint8_t capacity_mode = 0;
};

using DoorFlags = std::array<bool, 10>;

struct DoorOptions {
  DoorFlags main{};
  DoorFlags wg{};
  std::uint16_t duress = 0;
  std::uint8_t close_delay_main = 0;
  std::uint8_t close_delay_wg = 0;
  std::uint8_t arm_delay = 0;
  std::uint8_t alarm_delay = 0;
  std::uint8_t lockout_errors = 0;
  bool operator==(const DoorOptions&) const = default;
};

// A value of 300 means 3 seconds; the largest, 65535, means 655.35 seconds.
struct RelayTimes {
  std::array<std::uint16_t, 4> values{};  // main, WG, alarm, lift; 10 ms units
  bool operator==(const RelayTimes&) const = default;
};

struct RovevaModeFlags {
  std::array<bool, 3> flags{};
  std::array<std::uint8_t, 2> bytes{};
};

using MasterCardSlots = std::array<std::array<std::uint8_t, 8>, 3>;

struct HBasicParams {
  std::uint32_t edit_password = 0;
  std::uint16_t main_relay = 0;
  std::uint16_t alarm_relay = 0;
  std::uint16_t close_delay = 0;
  std::uint8_t operation_mode = 0;
};

using Name16 = std::array<std::uint8_t, 16>;
using MonthDay = std::pair<std::uint8_t, std::uint8_t>;

// Builders.
Bytes build_param_read_frame(std::uint8_t node, std::uint8_t block);
// One request can ask for at most 255 bytes, the range of length. Keep node and length until the
// answer arrives, because eeprom_reply_data needs both.
Bytes build_eeprom_read_frame(std::uint8_t node, std::uint16_t address, std::uint8_t length);
Bytes build_param_write_frame(std::uint8_t node, ByteView block0);
Bytes build_set_clock_frame(std::uint8_t node, const ControllerClock& c);
Bytes build_person_frame(std::uint8_t node, const CtrlUser& u);
// Unlike build_person_frame this can report failure, so check the result before using the bytes. A
// short frame has room for 251 data bytes, and ten 26-byte person records would already take 260.
Result<Bytes> build_persons_frame(std::uint8_t node, const std::vector<CtrlUser>& users);
Bytes build_user_frame_h(std::uint8_t node, std::uint16_t user_addr, const CtrlUserH& u);
Bytes build_name_frame(std::uint8_t node, std::uint16_t start, const Name16& name);
Result<Bytes> build_names_frame(std::uint8_t node, std::uint16_t start, const std::vector<Name16>& names);
std::array<std::uint8_t, 26> person_record_e(const CtrlUser& u);
std::uint8_t person_mode_byte(const CtrlUser& u);
std::array<std::uint8_t, 30> timezone_record_e(const TimeZone& tz);  // link clamped to 64
std::array<std::uint8_t, 32> build_timezone_record_h(const TimeZone& tz);
TimeZone timezone_from_record(ByteView record30, unsigned index);
// The size is 240 bytes whatever count is given, which is exactly what holiday_chunk_frames_h
// takes.
std::array<std::uint8_t, 240> build_holidays_h(const std::vector<MonthDay>& entries, std::size_t count);
// The 8 chunk frames of the H holiday block.
std::vector<Bytes> holiday_chunk_frames_h(std::uint8_t node, const std::array<std::uint8_t, 240>& block);

// Decoders (data includes the source byte at 0 unless said otherwise).
std::optional<ControllerClock> parse_clock_reply(ByteView data);
std::optional<OptionsBlock> parse_options_block(ByteView data);
std::optional<DoorOptions> parse_door_options(ByteView data);
std::optional<RelayTimes> parse_relay_time_reply(ByteView data);
std::optional<RovevaModeFlags> parse_door_flags(ByteView data);
std::optional<MasterCardSlots> parse_slot_block(ByteView data);
std::optional<Bytes> eeprom_reply_data(const ControllerFrame& f, std::uint8_t node, std::size_t length);
CtrlUserE decode_user_e(ByteView record24);
CtrlUserH decode_user_h(ByteView record8);

Name16 pad_name16(ByteView name);
// The clock's year is one byte counted from 2000, so dates outside 2000 to 2255 cannot be
// represented; the optional leaves room to refuse them.
std::optional<ControllerClock> controller_clock_bytes(NaiveDate local_date, std::uint32_t second_of_day);
std::array<std::uint8_t, 7> clock_wire_bytes(const ControllerClock& c);

// Ten flags do not fit in one byte, so they span two: packing takes two calls, each given the old
// byte, and unpack_option_bits needs both bytes at once.
std::uint8_t pack_option_bits(const DoorFlags& f, std::uint8_t old);
std::uint8_t pack_option_bits2(const DoorFlags& f, std::uint8_t old);
DoorFlags unpack_option_bits(std::uint8_t first, std::uint8_t second);

// Big-endian: 12 34 reads as 0x1234. The span index is unchecked, so the caller must make sure
// that i + 1 is inside b.
inline std::uint16_t be16(ByteView b, std::size_t i) {
  return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]);
}
// Each byte is widened to 32 bits unsigned before its shift, because a byte of 0x80 or more moved
// up 24 places would reach the sign bit of an int. Bytes i to i + 3 must exist.
inline std::uint32_t be32(ByteView b, std::size_t i) {
  return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) | b[i + 3];
}
// Appends the high byte first, the order be16 reads; the second cast keeps just the low 8 bits.
inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// The high half must go first so that be32 reads the same number back.
inline void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

}  // namespace veko::protocol
