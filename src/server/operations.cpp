/*
 * Reads and writes settings, users, names, time zones and holidays on E and H series controllers.
 * Reads check the reply's type, size and, where it carries one, its station, and try up to three
 * times. Writes take the device lock, are sent outside that retry loop, and after an ACK are
 * compared with what the controller reads back. Plain read functions leave locking to the caller,
 * so a write can use them under its own lock; the _locked forms wrap them for use alone. The one
 * state kept between calls is the set of stations that cannot read several H users at once.
 */
#include "server/operations.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "clock/clock.h"
#include "protocol/big5.h"

namespace veko::server {
namespace {

using namespace std::chrono_literals;
using protocol::build_frame;
using protocol::parse_short_frame;
namespace cmd = protocol::cmd;

constexpr int kReadTries = 3;
// The pause also follows the last failed try, so a read that fails completely adds 240 ms on top
// of its exchanges, normally with the device lock held.
constexpr auto kRetryPause = 80ms;

void retry_pause() { clock().sleep_for(kRetryPause); }

// Runs `attempt` up to three times with the pause after each failure.
template <class F>
auto with_retries(F attempt) -> decltype(attempt()) {
  // Retries whatever the error is, and the caller sees the error of the last try. `attempt` must
  // be harmless to repeat, which is why it is used for reads here and not for writes.
  decltype(attempt()) last = fail("未取得有效回應");
  for (int i = 0; i < kReadTries; ++i) {
    last = attempt();
    if (last) return last;
    retry_pause();
  }
  return last;
}

// Byte 1 counts what follows the first two bytes: a value of 10 fits a reply of exactly 12 bytes.
// Missing or extra bytes both fail.
bool exact_short(ByteView reply) {
  return reply.size() >= 2 && std::size_t{reply[1]} + 2 == reply.size();
}

// Guards the set returned by no_multi_read; hold it for each lookup and insert.
std::mutex capability_mu;
// Entries are address and station pairs. Nothing removes them, so a station marked once stays
// marked until the process ends.
std::set<std::pair<std::string, std::uint8_t>>& no_multi_read() {
  static std::set<std::pair<std::string, std::uint8_t>> s;
  return s;
}

// Error code by which read_users_h tells read_users_multi_h that a reply to a multi-record request
// had the wrong shape, as opposed to a link failure.
constexpr std::string_view kUnsupportedMulti = "unsupported_multi";

}  // namespace

std::string_view write_outcome_label(WriteOutcome o) {
  switch (o) {
    case WriteOutcome::NoAck: return "寫入未取得 ACK，未讀回";
    case WriteOutcome::ReadBackFailed: return "已寫入但讀回失敗，未能驗證；未自動重寫";
    case WriteOutcome::Mismatch: return "讀回與寫入不符；未自動重寫";
    case WriteOutcome::Verified: return "已讀回核對相符";
  }
  // Reached only for a value outside the four enumerators. The switch has no default, so a
  // compiler can warn when a new outcome lacks a label.
  return "";
}

// Accepts only a data reply addressed to 0 whose length is exact. It does not check the station,
// so callers whose data starts with the station number compare that byte themselves.
Result<protocol::ControllerFrame> parse_settings_reply(ByteView reply) {
  auto f = parse_short_frame(reply);
  if (!f) return fail(protocol::frame_error_text(f.error()));
  if (f->dest != 0 || f->code != protocol::kReplyData || !exact_short(reply))
    return fail("設定讀回的回應種類或長度不符");
  return std::move(*f);
}

// expected_len leaves out the leading station byte: with 10 expected, the data must have 11 bytes,
// and the 10 after the station are returned.
Result<Bytes> check_face_reply(ByteView reply, std::uint8_t node, std::size_t expected_len) {
  auto f = protocol::parse_frame(reply);
  if (!f) return fail(protocol::frame_error_text(f.error()));
  if (f->dest != 0 || f->code != protocol::kReplyData || f->data.size() != expected_len + 1 || f->data[0] != node)
    return fail("EA 8F33 回應來源、種類或長度不符");
  return Bytes(f->data.begin() + 1, f->data.end());
}

// A link error and a reply other than an ACK both give false. NoAck therefore does not prove that
// the controller ignored the write, as its ACK may have been lost.
bool acknowledged(const Result<Bytes>& reply) { return reply && protocol::is_ack_reply(*reply); }

// The station argument is not used; the request goes out exactly as given, with no retry added
// here.
Result<Bytes> exchange_locked(const std::string& address, std::uint8_t, ByteView request) {
  std::lock_guard lock(device_lock(address));
  return device_request(address, request);
}

// Returns the raw reply, but only after checking that it comes from this station and parses as a
// clock. The checks are inside the attempt, so a bad reply is asked for again just like a missing
// one.
Result<Bytes> read_clock(const std::string& address, std::uint8_t node) {
  const auto frame = build_frame(node, cmd::kReadClock);
  return with_retries([&]() -> Result<Bytes> {
    VEKO_TRY_ASSIGN(Bytes reply, device_request(address, frame));
    VEKO_TRY_ASSIGN(auto f, parse_settings_reply(reply));
    if (f.data.empty() || f.data[0] != node) return fail("時鐘讀回來源站號不符");
    if (!protocol::parse_clock_reply(f.data)) return fail("時鐘讀回長度不足");
    return reply;
  });
}

Result<ControllerClock> read_clock_checked(const std::string& address, std::uint8_t node) {
  // read_clock hands back raw bytes, so they are parsed once more to get the fields.
  VEKO_TRY_ASSIGN(Bytes reply, read_clock(address, node));
  auto f = parse_short_frame(reply);
  auto c = f ? protocol::parse_clock_reply(f->data) : std::nullopt;
  if (!c) return fail("時鐘讀回長度不足");
  return *c;
}

Result<ControllerClock> read_clock_locked(const std::string& address, std::uint8_t node) {
  std::lock_guard lock(device_lock(address));
  return read_clock_checked(address, node);
}

// The year holds two digits, so 25 prints as 2025. No calendar check is made: a controller with an
// impossible date still gets a text, while clock_datetime returns nothing for a day that does not
// exist.
std::string clock_text(const ControllerClock& c) {
  return fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<NaiveDateTime> clock_datetime(const ControllerClock& c) {
  auto d = date_from_ymd(2000 + c.year, c.month, c.day);
  if (!d) return std::nullopt;
  return datetime_from_date_hms(*d, c.hour, c.minute, c.second);
}

// ---- E series ----

Result<Bytes> read_params(const std::string& address, std::uint8_t node, std::uint8_t block) {
  const auto frame = protocol::build_param_read_frame(node, block);
  return with_retries([&]() -> Result<Bytes> {
    VEKO_TRY_ASSIGN(Bytes reply, device_request(address, frame));
    VEKO_TRY_ASSIGN(auto f, parse_settings_reply(reply));
    if (f.data.empty() || f.data[0] != node) return fail("參數讀回來源站號不符");
    return reply;
  });
}

Result<Bytes> read_params_locked(const std::string& address, std::uint8_t node, std::uint8_t block) {
  std::lock_guard lock(device_lock(address));
  return read_params(address, node, block);
}

namespace {
// Builds two views of the same reply: the raw block, which write_options edits, and the decoded
// door options, which it compares. Both must parse or neither is returned.
Result<std::pair<OptionsBlock, DoorOptions>> decode_options(const Bytes& reply) {
  auto f = parse_short_frame(reply);
  auto o = f ? protocol::parse_options_block(f->data) : std::nullopt;
  auto d = f ? protocol::parse_door_options(f->data) : std::nullopt;
  if (!o || !d) return fail("選項參數讀回長度不足");
  return std::pair{std::move(*o), *d};
}
}  // namespace

Result<std::pair<OptionsBlock, DoorOptions>> read_options_block(const std::string& address, std::uint8_t node) {
  VEKO_TRY_ASSIGN(Bytes reply, read_params_locked(address, node, 0));
  return decode_options(reply);
}

// Holds one lock over read, change, write and read-back, so no other thread using that lock can
// alter the block between the first read and the write.
WriteOutcome write_options(const std::string& address, std::uint8_t node, const DoorOptions& o) {
  std::lock_guard lock(device_lock(address));
  auto before = read_params(address, node, 0);
  if (!before) return WriteOutcome::ReadBackFailed;
  auto decoded = decode_options(*before);
  if (!decoded) return WriteOutcome::ReadBackFailed;
  // Starts from the controller's current bytes, so any byte not assigned below goes back as it
  // was.
  Bytes block = decoded->first.block;
  // The packing functions get the old byte along with the new options. Each call must be given the
  // same index it assigns to, or one byte's old value would end up in another.
  block[31] = protocol::pack_option_bits(o.main, block[31]);
  block[33] = protocol::pack_option_bits2(o.main, block[33]);
  block[32] = protocol::pack_option_bits(o.wg, block[32]);
  block[34] = protocol::pack_option_bits2(o.wg, block[34]);
  block[35] = o.close_delay_main;
  block[36] = o.close_delay_wg;
  block[40] = o.arm_delay;
  block[41] = o.alarm_delay;
  block[45] = o.lockout_errors;
  // High byte first: 0x1234 puts 0x12 in byte 17 and 0x34 in byte 18.
  block[17] = static_cast<std::uint8_t>(o.duress >> 8);
  block[18] = static_cast<std::uint8_t>(o.duress);
  if (!acknowledged(device_request(address, protocol::build_param_write_frame(node, block))))
    return WriteOutcome::NoAck;
  auto after = read_params(address, node, 0);
  if (!after) return WriteOutcome::ReadBackFailed;
  auto back = decode_options(*after);
  if (!back) return WriteOutcome::ReadBackFailed;
  // Compares the decoded door options only; a difference elsewhere in the block does not show up
  // as a mismatch.
  return back->second == o ? WriteOutcome::Verified : WriteOutcome::Mismatch;
}

WriteOutcome write_param_words(const std::string& address, std::uint8_t node, const std::array<std::uint16_t, 4>& v) {
  std::lock_guard lock(device_lock(address));
  // Braces make this one byte with the value 22; round brackets would make 22 zero bytes. The four
  // words follow it for 9 bytes in all, and the read-back asks for the same 22.
  Bytes d{22};
  for (auto x : v) protocol::put16(d, x);
  if (!acknowledged(device_request(address, build_frame(node, cmd::kWriteParams, d)))) return WriteOutcome::NoAck;
  auto back = read_params(address, node, 22);
  if (!back) return WriteOutcome::ReadBackFailed;
  auto f = parse_short_frame(*back);
  auto r = f ? protocol::parse_relay_time_reply(f->data) : std::nullopt;
  if (!r) return WriteOutcome::ReadBackFailed;
  return r->values == v ? WriteOutcome::Verified : WriteOutcome::Mismatch;
}

Result<std::vector<CtrlUserE>> read_users_e(const std::string& address, std::uint8_t node, std::uint16_t start,
                                            unsigned count) {
  // The sum is made in size_t because it could wrap in 16 bits. From 65530, six records reach
  // 65536 and pass, while seven are refused.
  if (count < 1 || count > 10 || std::size_t{start} + count > 65536)
    return fail("讀取筆數須為 1~10，且不得超出用戶位置範圍");
  Bytes d;
  protocol::put16(d, start);
  d.push_back(static_cast<std::uint8_t>(count));
  const auto frame = build_frame(node, cmd::kReadPersons, d);
  return with_retries([&]() -> Result<std::vector<CtrlUserE>> {
    VEKO_TRY_ASSIGN(Bytes reply, device_request(address, frame));
    auto f = parse_short_frame(reply);
    // Ten records make 10 * 24 + 1 = 241 data bytes. Eleven would need 265, more than the one-byte
    // length checked by exact_short can express.
    if (!f || f->dest != 0 || f->code != protocol::kReplyData || f->data.empty() || f->data[0] != node ||
        f->data.size() != count * 24 + 1 || !exact_short(reply))
      return fail("讀回人員的回應種類、來源或筆數不符");
    std::vector<CtrlUserE> out;
    // Byte 0 is the station, so record 0 starts at 1 and record 1 at 25. The size check above
    // keeps each slice inside the data.
    for (unsigned i = 0; i < count; ++i) out.push_back(protocol::decode_user_e(ByteView(f->data).subspan(1 + i * 24, 24)));
    return out;
  });
}

Result<std::vector<CtrlUserE>> read_users_e_locked(const std::string& address, std::uint8_t node,
                                                   std::uint16_t start, unsigned count) {
  std::lock_guard lock(device_lock(address));
  return read_users_e(address, node, start, count);
}

Result<std::vector<Name16>> read_names_e(const std::string& address, std::uint8_t node, std::uint16_t start,
                                         unsigned count) {
  // Same limits as read_users_e, so the positions cannot run past 65535.
  if (count < 1 || count > 10 || std::size_t{start} + count > 65536)
    return fail("讀取筆數須為 1~10，且不得超出用戶位置範圍");
  Bytes d{0x00};
  protocol::put16(d, start);
  d.push_back(static_cast<std::uint8_t>(count));
  const auto frame = build_frame(node, cmd::kNames, d);
  return with_retries([&]() -> Result<std::vector<Name16>> {
    VEKO_TRY_ASSIGN(Bytes reply, device_request(address, frame));
    auto f = parse_short_frame(reply);
    // This reply has no station byte, unlike the user records: the data is exactly 16 bytes per
    // name, and the first name starts at offset 0.
    if (!f || f->dest != 0 || f->code != protocol::kReplyData || f->data.size() != count * 16 || !exact_short(reply))
      return fail("讀回別名的回應種類或長度不符");
    std::vector<Name16> out(count);
    for (unsigned i = 0; i < count; ++i) std::copy_n(f->data.begin() + i * 16, 16, out[i].begin());
    return out;
  });
}

Result<std::vector<Name16>> read_names_e_locked(const std::string& address, std::uint8_t node, std::uint16_t start,
                                                unsigned count) {
  std::lock_guard lock(device_lock(address));
  return read_names_e(address, node, start, count);
}

Result<Bytes> read_timezones_e(const std::string& address, std::uint8_t node, std::uint8_t index) {
  // The last byte marks the request as a read. write_timezones_e uses the same command with the
  // record in that place.
  const std::uint8_t d[] = {index, 0x01, cmd::kRead};
  const auto frame = build_frame(node, cmd::kTimeZone, d);
  return with_retries([&]() -> Result<Bytes> {
    VEKO_TRY_ASSIGN(Bytes reply, device_request(address, frame));
    VEKO_TRY_ASSIGN(auto f, parse_settings_reply(reply));
    if (f.data.size() < 30) return fail("時段讀回長度不足");
    // Bytes after the first 30 are dropped, so a longer reply is accepted. The write compares both
    // length and content, so its record must also be 30 bytes long.
    return Bytes(f.data.begin(), f.data.begin() + 30);
  });
}

Result<Bytes> read_timezones_e_locked(const std::string& address, std::uint8_t node, std::uint8_t index) {
  std::lock_guard lock(device_lock(address));
  return read_timezones_e(address, node, index);
}

// The encoded record is what gets compared, so the check covers the bytes as sent and not the
// fields of tz.
WriteOutcome write_timezones_e(const std::string& address, std::uint8_t node, std::uint8_t index, const TimeZone& tz) {
  std::lock_guard lock(device_lock(address));
  const auto rec = protocol::timezone_record_e(tz);
  Bytes d{index, 0x01};
  d.insert(d.end(), rec.begin(), rec.end());
  if (!acknowledged(device_request(address, build_frame(node, cmd::kTimeZone, d)))) return WriteOutcome::NoAck;
  auto back = read_timezones_e(address, node, index);
  if (!back) return WriteOutcome::ReadBackFailed;
  return std::equal(rec.begin(), rec.end(), back->begin(), back->end()) ? WriteOutcome::Verified
                                                                        : WriteOutcome::Mismatch;
}

Result<std::vector<MonthDay>> read_holidays_e(const std::string& address, std::uint8_t node, std::uint8_t count) {
  const std::uint8_t d[] = {0x00, count, cmd::kRead};
  const auto frame = build_frame(node, cmd::kHolidays, d);
  return with_retries([&]() -> Result<std::vector<MonthDay>> {
    VEKO_TRY_ASSIGN(Bytes reply, device_request(address, frame));
    VEKO_TRY_ASSIGN(auto f, parse_settings_reply(reply));
    std::vector<MonthDay> out;
    // Reads month and day pairs until a month of FF or 00. Data of 01 01 0A 0A FF FF gives 1
    // January and 10 October. An empty list is a valid result, and a single byte left at the end
    // is ignored.
    for (std::size_t i = 0; i + 1 < f.data.size(); i += 2) {
      if (f.data[i] == 0xFF || f.data[i] == 0x00) break;
      out.emplace_back(f.data[i], f.data[i + 1]);
    }
    return out;
  });
}

Result<std::vector<MonthDay>> read_holidays_e_locked(const std::string& address, std::uint8_t node,
                                                     std::uint8_t count) {
  std::lock_guard lock(device_lock(address));
  return read_holidays_e(address, node, count);
}

WriteOutcome write_holidays_e(const std::string& address, std::uint8_t node, const std::vector<MonthDay>& dates) {
  // Too many dates are refused before anything is sent, although the outcome has the same name as
  // a failed comparison.
  if (dates.size() > 120) return WriteOutcome::Mismatch;
  std::lock_guard lock(device_lock(address));
  Bytes d{0x00, 120};
  // Sends the full 120 slots and fills the unused ones with FF. Sending just the new dates would
  // leave older ones behind them, and FF is also where read_holidays_e stops.
  for (std::size_t i = 0; i < 120; ++i) {
    d.push_back(i < dates.size() ? dates[i].first : 0xFF);
    d.push_back(i < dates.size() ? dates[i].second : 0xFF);
  }
  if (!acknowledged(device_request(address, build_frame(node, cmd::kHolidays, d)))) return WriteOutcome::NoAck;
  auto back = read_holidays_e(address, node, 120);
  if (!back) return WriteOutcome::ReadBackFailed;
  auto want = dates;
  // Both lists are sorted so that order does not matter. Duplicates still count: a date sent twice
  // must come back twice.
  std::sort(want.begin(), want.end());
  std::sort(back->begin(), back->end());
  return want == *back ? WriteOutcome::Verified : WriteOutcome::Mismatch;
}

// Encodes the user as for sending and decodes it as a read would. Anything the record format
// changes or cannot hold is then the same on both sides and is not reported as a difference. The
// slice skips the record's first two bytes, which are not part of the 24 read back.
CtrlUserE expected_read_back(const CtrlUser& u) {
  auto rec = protocol::person_record_e(u);
  return protocol::decode_user_e(ByteView(rec).subspan(2, 24));
}

// Returns labels for the fields that differ; an empty list means the user matches.
std::vector<std::string> person_field_name(const CtrlUser& sent, const CtrlUserE& read) {
  const CtrlUserE want = expected_read_back(sent);
  std::vector<std::string> out;
  if (want.card_tag != read.card_tag) out.emplace_back("卡號");
  if (want.pin != read.pin) out.emplace_back("密碼");
  if (want.mode != read.mode) out.emplace_back("管制模式/旗標");
  // Only the low six bits are compared, so 0x41 and 0x01 count as equal.
  if ((want.zone & 0x3F) != (read.zone & 0x3F)) out.emplace_back("時段");
  if (want.doors != read.doors) out.emplace_back("門組位圖");
  if (want.expire != read.expire) out.emplace_back("期限");
  if (want.level_zone2 != read.level_zone2) out.emplace_back("等級/WG時段2");
  // Compares the flag as sent with the top bit of the byte read; the other seven bits are ignored.
  if (sent.antipassback != ((read.antipassback & 0x80) != 0)) out.emplace_back("一進一出");
  return out;
}

// Writes the person, then the name, then reads back. Without an ACK for the person it stops before
// the name, so no name is written for a user that may not be there. A missing ACK for the name
// does not stop the check of the person.
UploadResult upload_user_e(const std::string& address, std::uint8_t node, const CtrlUser& user,
                           const std::string& name) {
  std::lock_guard lock(device_lock(address));
  UploadResult r;
  r.person_acked = acknowledged(device_request(address, protocol::build_person_frame(node, user)));
  if (!r.person_acked) return r;
  // The padded 16 bytes are kept, because the name is later compared in this form and not as the
  // original text.
  const Name16 padded = protocol::pad_name16(protocol::encode_big5(name));
  r.name_acked = acknowledged(device_request(address, protocol::build_name_frame(node, user.user_addr, padded)));
  auto back = read_users_e(address, node, user.user_addr, 1);
  if (!back) {
    r.person = UploadResult::Check::ReadFailed;
  } else {
    r.person_diffs = person_field_name(user, back->front());
    r.person = r.person_diffs.empty() ? UploadResult::Check::Verified : UploadResult::Check::Differs;
  }
  // The name is read back only when its ACK arrived and the person matched. Otherwise r.name keeps
  // its initial value, so look at name_acked and person before drawing anything from it.
  if (r.name_acked && r.person == UploadResult::Check::Verified) {
    auto names = read_names_e(address, node, user.user_addr, 1);
    if (!names) r.name = UploadResult::Check::ReadFailed;
    else r.name = names->front() == padded ? UploadResult::Check::Verified : UploadResult::Check::Differs;
  }
  return r;
}

// ---- H series ----

Result<Bytes> read_eeprom(const std::string& address, std::uint8_t node, std::uint16_t mem, std::size_t length) {
  Bytes out;
  while (out.size() < length) {
    const auto chunk = static_cast<std::uint8_t>(std::min<std::size_t>(32, length - out.size()));
    // The address is cut to 16 bits, so the caller must keep mem + length within 65536 or the read
    // continues at address 0.
    const auto at = static_cast<std::uint16_t>(mem + out.size());
    const auto frame = protocol::build_eeprom_read_frame(node, at, chunk);
    VEKO_TRY_ASSIGN(Bytes part, with_retries([&]() -> Result<Bytes> {
                      VEKO_TRY_ASSIGN(Bytes reply, device_request(address, frame));
                      auto f = parse_short_frame(reply);
                      if (!f) return fail(protocol::frame_error_text(f.error()));
                      auto data = protocol::eeprom_reply_data(*f, node, chunk);
                      if (!data) return fail("EEPROM 讀回格式不符");
                      return std::move(*data);
                    }));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

Result<Bytes> read_eeprom_locked(const std::string& address, std::uint8_t node, std::uint16_t mem,
                                 std::size_t length) {
  std::lock_guard lock(device_lock(address));
  return read_eeprom(address, node, mem, length);
}

// Has its own loop instead of with_retries because one failure must end it at once: a wrongly
// shaped reply to a request for several records. Link errors are still retried, and so are bad
// replies to a single-record request.
Result<std::vector<CtrlUserH>> read_users_h(const std::string& address, std::uint8_t node, std::uint16_t start,
                                            unsigned count) {
  if (count < 1 || count > 4 || std::size_t{start} + count > 65536)
    return fail("H 系列一次讀取筆數須為 1~4，且不得超出用戶位置範圍");
  Bytes d;
  protocol::put16(d, start);
  d.push_back(static_cast<std::uint8_t>(count));
  const auto frame = build_frame(node, cmd::kReadPersons, d);
  Result<std::vector<CtrlUserH>> last = fail("未取得有效回應");
  for (int i = 0; i < kReadTries; ++i) {
    auto reply = device_request(address, frame);
    if (!reply) {
      last = fail(reply.error());
      retry_pause();
      continue;
    }
    auto f = parse_short_frame(*reply);
    // Each record takes 8 bytes after the station byte, so four records need 33 data bytes.
    if (f && !f->data.empty() && f->code == protocol::kReplyData && f->dest == 0 && f->data[0] == node &&
        f->data.size() == count * 8 + 1) {
      std::vector<CtrlUserH> out;
      for (unsigned k = 0; k < count; ++k) out.push_back(protocol::decode_user_h(ByteView(f->data).subspan(1 + k * 8, 8)));
      return out;
    }
    // Repeating would not help a controller that cannot answer such requests. The code lets
    // read_users_multi_h remember the station; a link error does not carry it and so marks
    // nothing.
    if (count > 1) return fail("H 系列一次讀多筆格式不符", std::string(kUnsupportedMulti));
    last = fail("H 系列人員讀回格式不符");
    retry_pause();
  }
  return last;
}

Result<CtrlUserH> read_user_h(const std::string& address, std::uint8_t node, std::uint16_t user_addr) {
  VEKO_TRY_ASSIGN(auto v, read_users_h(address, node, user_addr, 1));
  // front() is valid here because a successful read of one user holds exactly one record.
  return v.front();
}

// Learns from the first wrongly shaped reply and from then on refuses multi-record reads for that
// station without using the link. A single-record read skips this test, so callers can fall back
// to reading users one by one.
Result<std::vector<CtrlUserH>> read_users_multi_h(const std::string& address, std::uint8_t node,
                                                  std::uint16_t start, unsigned count) {
  if (count > 1) {
    // This lock is released before the device lock is taken. Further down it is taken while the
    // device lock is held, so keeping it here would create the opposite order and a possible
    // deadlock.
    std::lock_guard lock(capability_mu);
    if (no_multi_read().contains({address, node})) return fail("這台卡機不支援一次讀多筆");
  }
  std::lock_guard lock(device_lock(address));
  auto r = read_users_h(address, node, start, count);
  if (!r && r.error().has_code(kUnsupportedMulti)) {
    std::lock_guard cap(capability_mu);
    no_multi_read().insert({address, node});
  }
  return r;
}

// Clears by writing an empty record. False means no ACK or a record that is not all zero
// afterwards; an error means that the clear was acknowledged but could not be read back.
Result<bool> clear_user_h(const std::string& address, std::uint8_t node, std::uint16_t user_addr) {
  std::lock_guard lock(device_lock(address));
  if (!acknowledged(device_request(address, protocol::build_user_frame_h(node, user_addr, CtrlUserH{}))))
    return false;
  VEKO_TRY_ASSIGN(CtrlUserH back, read_user_h(address, node, user_addr));
  return back.all_zero();
}

WriteOutcome write_eeprom_h(const std::string& address, std::uint8_t node, std::uint16_t mem, ByteView bytes) {
  // Up to 32 bytes go in one write, which is also the piece size of read_eeprom, so the check
  // takes one request. Other sizes are refused unsent.
  if (bytes.empty() || bytes.size() > 32) return WriteOutcome::Mismatch;
  std::lock_guard lock(device_lock(address));
  Bytes d;
  // The payload is a 2-byte address, a 1-byte count and the data: three bytes for address 0x0100
  // go out as 01 00 03 and then the bytes.
  protocol::put16(d, mem);
  d.push_back(static_cast<std::uint8_t>(bytes.size()));
  d.insert(d.end(), bytes.begin(), bytes.end());
  if (!acknowledged(device_request(address, build_frame(node, cmd::kWriteParams, d)))) return WriteOutcome::NoAck;
  auto back = read_eeprom(address, node, mem, bytes.size());
  if (!back) return WriteOutcome::ReadBackFailed;
  return std::equal(bytes.begin(), bytes.end(), back->begin(), back->end()) ? WriteOutcome::Verified
                                                                            : WriteOutcome::Mismatch;
}

WriteOutcome write_timezone_h(const std::string& address, std::uint8_t node, unsigned index, const TimeZone& tz) {
  // Zones count from 1 to 11 here, and any other index is refused before sending.
  if (index < 1 || index > 11) return WriteOutcome::Mismatch;
  std::lock_guard lock(device_lock(address));
  const auto rec = protocol::build_timezone_record_h(tz);
  Bytes d{static_cast<std::uint8_t>(index), 0x01};
  d.insert(d.end(), rec.begin(), rec.end());
  if (!acknowledged(device_request(address, build_frame(node, cmd::kTimeZone, d)))) return WriteOutcome::NoAck;
  // Checks the stored bytes directly in the EEPROM, 32 per zone: index 3 is read at kHTimeZoneBase
  // + 96. The comparison includes the length, so the record must be 32 bytes long.
  auto back = read_eeprom(address, node, static_cast<std::uint16_t>(kHTimeZoneBase + 32 * index), 32);
  if (!back) return WriteOutcome::ReadBackFailed;
  return std::equal(rec.begin(), rec.end(), back->begin(), back->end()) ? WriteOutcome::Verified
                                                                        : WriteOutcome::Mismatch;
}

WriteOutcome write_holidays_h(const std::string& address, std::uint8_t node, const std::vector<MonthDay>& entries,
                              std::size_t count) {
  // The smaller of the two numbers decides, so a long list with a small count is still accepted.
  if (std::min(entries.size(), count) > 120) return WriteOutcome::Mismatch;
  std::lock_guard lock(device_lock(address));
  const auto block = protocol::build_holidays_h(entries, count);
  bool any_ack = false;
  const auto frames = protocol::holiday_chunk_frames_h(node, block);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Leaves 50 ms between frames, with no wait before the first.
    if (i) clock().sleep_for(50ms);
    // One ACK is enough to go on, because the read-back of the full block shows whether the other
    // frames arrived. The |= operator still sends each frame after an earlier ACK, which a
    // short-circuit || with the call on its right would not.
    any_ack |= acknowledged(device_request(address, frames[i]));
  }
  if (!any_ack) return WriteOutcome::NoAck;
  auto back = read_eeprom(address, node, kHHolidayBase, block.size());
  if (!back) return WriteOutcome::ReadBackFailed;
  return std::equal(block.begin(), block.end(), back->begin(), back->end()) ? WriteOutcome::Verified
                                                                            : WriteOutcome::Mismatch;
}

Result<protocol::HBasicParams> read_basic_params_h(const std::string& address, std::uint8_t node) {
  // Reads 32 bytes from address 0 in one piece. The highest field used is the 16-bit close_delay
  // at bytes 28 and 29, so the fixed offsets below stay inside the result.
  VEKO_TRY_ASSIGN(Bytes b, read_eeprom_locked(address, node, 0, 32));
  protocol::HBasicParams p;
  p.edit_password = protocol::be32(b, 14);
  p.main_relay = protocol::be16(b, 18);
  p.alarm_relay = protocol::be16(b, 20);
  p.close_delay = protocol::be16(b, 28);
  p.operation_mode = b[11];
  return p;
}

}  // namespace veko::server
