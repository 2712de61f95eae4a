// Operations on one controller of the E or H series: reads with their reply checks
// and retries, and writes that are sent once and proven by reading back.
// Every operation names its controller by address and node. Write operations and
// the *_locked reads take device_lock(address) themselves; the plain reads expect
// the caller to hold it (the lock is not re-entrant). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "protocol/commands.h"
#include "server/transport.h"

namespace veko::server {

using protocol::ControllerClock;
using protocol::CtrlUser;
using protocol::CtrlUserE;
using protocol::CtrlUserH;
using protocol::DoorOptions;
using protocol::MonthDay;
using protocol::Name16;
using protocol::OptionsBlock;
using protocol::TimeZone;

// The values climb with how far a write got: no acknowledgement, acknowledged but not readable
// afterwards, read back with other content, read back as sent. Only Verified proves the stored
// content. NoAck does not prove that nothing changed, since a lost reply looks the same as a lost
// request.
enum class WriteOutcome : std::uint8_t { NoAck = 0, ReadBackFailed = 1, Mismatch = 2, Verified = 3 };

// The label a person reads for an outcome.
std::string_view write_outcome_label(WriteOutcome o);

// ---- shared reply checks ----
Result<protocol::ControllerFrame> parse_settings_reply(ByteView reply);
Result<Bytes> check_face_reply(ByteView reply, std::uint8_t node, std::size_t expected_len);
// True when the reply parses as a short frame with destination 0 and code 4.
bool acknowledged(const Result<Bytes>& reply);

// ---- helpers for one controller ----
Result<Bytes> exchange_locked(const std::string& address, std::uint8_t node, ByteView request);
// Returns the raw reply bytes. Hold the lock around it the way detect_series does, with a
// std::lock_guard on device_lock(address).
Result<Bytes> read_clock(const std::string& address, std::uint8_t node);
Result<ControllerClock> read_clock_checked(const std::string& address, std::uint8_t node);
// Here the suffix means that the function takes the lock, not that the caller already has it.
// Calling it with the lock held makes the thread wait on itself.
Result<ControllerClock> read_clock_locked(const std::string& address, std::uint8_t node);
std::string clock_text(const ControllerClock& c);
std::optional<NaiveDateTime> clock_datetime(const ControllerClock& c);

// ---- E series ----
Result<Bytes> read_params(const std::string& address, std::uint8_t node, std::uint8_t block);
Result<Bytes> read_params_locked(const std::string& address, std::uint8_t node, std::uint8_t block);
// A caller that reads the options, changes one and writes them back must release the lock before
// write_options, which takes it again. Another thread can therefore change the block between the
// two steps.
Result<std::pair<OptionsBlock, DoorOptions>> read_options_block(const std::string& address, std::uint8_t node);
WriteOutcome write_options(const std::string& address, std::uint8_t node, const DoorOptions& options);
WriteOutcome write_param_words(const std::string& address, std::uint8_t node, const std::array<std::uint16_t, 4>& v);
Result<std::vector<CtrlUserE>> read_users_e(const std::string& address, std::uint8_t node, std::uint16_t start,
                                            unsigned count);
// The lock covers one call only. To get several reads with no other operation in between, hold the
// lock once and use the plain reads.
Result<std::vector<CtrlUserE>> read_users_e_locked(const std::string& address, std::uint8_t node,
                                                   std::uint16_t start, unsigned count);
Result<std::vector<Name16>> read_names_e(const std::string& address, std::uint8_t node, std::uint16_t start,
                                         unsigned count);
Result<std::vector<Name16>> read_names_e_locked(const std::string& address, std::uint8_t node, std::uint16_t start,
                                                unsigned count);
// Hands back undecoded bytes, while write_timezones_e takes a decoded TimeZone, so the two do not
// round-trip without a conversion.
Result<Bytes> read_timezones_e(const std::string& address, std::uint8_t node, std::uint8_t index);
Result<Bytes> read_timezones_e_locked(const std::string& address, std::uint8_t node, std::uint8_t index);
WriteOutcome write_timezones_e(const std::string& address, std::uint8_t node, std::uint8_t index, const TimeZone& tz);
Result<std::vector<MonthDay>> read_holidays_e(const std::string& address, std::uint8_t node, std::uint8_t count);
Result<std::vector<MonthDay>> read_holidays_e_locked(const std::string& address, std::uint8_t node,
                                                     std::uint8_t count);
// The number of dates comes from the vector itself, unlike write_holidays_h, where it is a
// separate argument.
WriteOutcome write_holidays_e(const std::string& address, std::uint8_t node, const std::vector<MonthDay>& dates);

// Person and name are tracked apart because one can succeed while the other fails. Each has an
// acknowledgement flag and a read-back result, and the defaults describe an upload in which
// nothing has been confirmed yet.
struct UploadResult {
  // NotChecked means no comparison was made, so it must not be shown as Differs or ReadFailed.
  enum class Check { NotChecked, Verified, Differs, ReadFailed };
  bool person_acked = false;
  Check person = Check::NotChecked;
  std::vector<std::string> person_diffs;
  bool name_acked = false;
  Check name = Check::NotChecked;
};
// There is no Result around the return value, so a failure shows only in the fields. Look at both
// halves before reporting success.
UploadResult upload_user_e(const std::string& address, std::uint8_t node, const CtrlUser& user,
                           const std::string& name);
// Returns a list in spite of the singular name. The two sides have different types, and
// expected_read_back turns the sent form into the read form.
std::vector<std::string> person_field_name(const CtrlUser& sent, const CtrlUserE& read);
// The read-back form of what was written.
CtrlUserE expected_read_back(const CtrlUser& u);

// ---- H series ----
Result<Bytes> read_eeprom(const std::string& address, std::uint8_t node, std::uint16_t mem, std::size_t length);
Result<Bytes> read_eeprom_locked(const std::string& address, std::uint8_t node, std::uint16_t mem,
                                 std::size_t length);
Result<std::vector<CtrlUserH>> read_users_h(const std::string& address, std::uint8_t node, std::uint16_t start,
                                            unsigned count);
Result<CtrlUserH> read_user_h(const std::string& address, std::uint8_t node, std::uint16_t user_addr);
Result<std::vector<CtrlUserH>> read_users_multi_h(const std::string& address, std::uint8_t node,
                                                  std::uint16_t start, unsigned count);
// Two layers need testing: the Result for an error, then the bool inside it. Testing the Result
// alone would take false for success.
Result<bool> clear_user_h(const std::string& address, std::uint8_t node, std::uint16_t user_addr);
WriteOutcome write_eeprom_h(const std::string& address, std::uint8_t node, std::uint16_t mem, ByteView bytes);
WriteOutcome write_timezone_h(const std::string& address, std::uint8_t node, unsigned index, const TimeZone& tz);
// count is passed apart from entries.size(), so the two can differ and the caller has to choose
// both on purpose.
WriteOutcome write_holidays_h(const std::string& address, std::uint8_t node, const std::vector<MonthDay>& entries,
                              std::size_t count);
Result<protocol::HBasicParams> read_basic_params_h(const std::string& address, std::uint8_t node);

// The distance to kHHolidayBase is 0x2400 - 0x2280 = 0x180, or 384 addresses. Data written from
// this base must end before that or it runs into the next area.
inline constexpr std::uint16_t kHTimeZoneBase = 0x2280;
// 0x100, or 256 addresses, lie between this base and kHLiftBase.
inline constexpr std::uint16_t kHHolidayBase = 0x2400;
inline constexpr std::uint16_t kHLiftBase = 0x2500;

}  // namespace veko::server
