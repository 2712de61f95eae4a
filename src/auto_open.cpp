/*
 * Reads and edits the timetables held in a controller, over short request frames. Each write
 * checks its input, takes the device lock, reads the current bytes afresh and compares their hex
 * with the caller's token. The row and switch writes then patch a copy of those fresh bytes, so
 * neighbouring values survive, while a duty write replaces the whole weekday. After sending, the
 * bytes are read back and the outcome tells whether they match what was meant.
 */
#include "auto_open.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "clock/clock.h"
#include "protocol/frame.h"
#include "server/transport.h"

namespace veko::tables {
namespace {

// Low byte first: 1E 02 is 0x021E, or 542, which as minutes of the day is 09:02. Callers check the
// block length beforehand, as nothing is checked here.
unsigned le16(const Bytes& b, std::size_t at) { return b[at] | b[at + 1] << 8; }
void put_le16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// One unlocked parameter read whose reply must be data from `node` of exactly
// `content` bytes after the station.
Result<Bytes> read_block(const std::string& address, std::uint8_t node, std::uint8_t block,
                         std::size_t content, std::string_view bad) {
  VEKO_TRY_ASSIGN(Bytes reply, server::read_params(address, node, block));
  auto f = protocol::parse_short_frame(reply);
  if (!f || f->dest != 0 || f->code != protocol::kReplyData || f->data.size() != content + 1 ||
      f->data[0] != node)
    return fail(std::string(bad));
  // The leading station byte is dropped, so offsets elsewhere count from the first content byte.
  return Bytes(f->data.begin() + 1, f->data.end());
}

// The reply to the write is ignored on purpose of the result: even when it is lost, the read-back
// shows what the controller now holds. Requires the caller to hold the device lock, so that no
// other write slips in between.
WriteOutcome send_and_compare(const std::string& address, std::uint8_t node, Bytes data,
                              const Bytes& expected, auto&& read_back) {
  (void)server::device_request(address, protocol::build_frame(node, 0x20, data));
  auto back = read_back();
  if (!back) return WriteOutcome::ReadBackFailed;
  return *back == expected ? WriteOutcome::Verified : WriteOutcome::Mismatch;
}

// Byte offset and bit mask of each switch, in the order of the flags array. The reader and the
// writer share this table, so reordering it changes what each array position means.
constexpr std::array<std::pair<std::size_t, std::uint8_t>, 6> kFlagBits{
    {{31, 0x04}, {33, 0x80}, {33, 0x08}, {32, 0x04}, {34, 0x80}, {34, 0x08}}};

}  // namespace

std::string hex_of(const Bytes& b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

// The block is stored by column: 16 starts from byte 0, 16 stops from 32, ports from 64 and days
// from 80. Ports and days are stored inverted, so a ports byte of 0xFE reads as 1 and a days byte
// of 0xC1 as 0x3E. A block shorter than 96 bytes yields rows of zeros.
std::array<AutoOpenRow, 16> auto_open_rows(const Bytes& t) {
  std::array<AutoOpenRow, 16> rows{};
  for (std::size_t i = 0; i < 16 && t.size() >= 96; ++i)
    rows[i] = {le16(t, 2 * i), le16(t, 32 + 2 * i), (t[64 + i] ^ 0x03u) & 0x03u,
               static_cast<unsigned>(~t[80 + i] & 0xFF)};
  return rows;
}

std::array<bool, 6> auto_open_flags(const Bytes& o) {
  std::array<bool, 6> f{};
  for (std::size_t i = 0; i < 6; ++i)
    f[i] = o.size() > kFlagBits[i].first && (o[kFlagBits[i].first] & kFlagBits[i].second) != 0;
  return f;
}

Result<Bytes> read_auto_open_block(const std::string& address, std::uint8_t node) {
  return read_block(address, node, 0x01, 96, "開放時段回應長度或來源不符");
}

Result<Bytes> read_options_content(const std::string& address, std::uint8_t node) {
  VEKO_TRY_ASSIGN(Bytes reply, server::read_params(address, node, 0x00));
  auto f = protocol::parse_short_frame(reply);
  auto o = f ? protocol::parse_options_block(f->data) : std::nullopt;
  if (!o) return fail("選項讀回失敗");
  return o->block;
}

Result<WriteOutcome> write_auto_open_row(const std::string& address, std::uint8_t node,
                                         const AutoOpenRowEdit& e, std::string_view token) {
  if (e.row > 15 || e.ports > 3 || e.days > 255 || e.start >= e.stop || e.stop > 1439)
    return fail("時段欄位無效；未傳送");
  // 96 bytes make 192 hex digits; another length cannot come from a full read, and is refused
  // before the controller is contacted.
  if (token.size() != 192) return fail("請先讀取時段表");
  std::lock_guard lock(server::device_lock(address));
  VEKO_TRY_ASSIGN(Bytes table, read_auto_open_block(address, node));
  // Another change since the caller's read makes the token stale. Without this comparison the
  // write would put old assumptions over newer rows, because the whole block is sent.
  if (hex_of(table) != token) return fail("卡機時段已變更，請重新讀取後再編輯；未寫入");
  Bytes next = table;
  put_le16(next, 2 * e.row, e.start);
  put_le16(next, 32 + 2 * e.row, e.stop);
  // Only the two port bits change; the upper six keep their stored values. With ports 1 and an old
  // byte of 0xFF, 0xFD ^ 0x03 gives 0xFE, which auto_open_rows reads back as 1.
  next[64 + e.row] = static_cast<std::uint8_t>((e.ports | (table[64 + e.row] & 0xFC)) ^ 0x03);
  next[80 + e.row] = static_cast<std::uint8_t>(~e.days);
  bool single = e.ports == 1 || e.ports == 2;
  // The whole table is sent again, so a single-port value in any row already stored counts as well
  // as the one in the edit. Such a table is written only to a controller whose type byte is 0xC2.
  for (const auto& r : auto_open_rows(table)) single = single || r.ports == 1 || r.ports == 2;
  if (single) {
    VEKO_TRY_ASSIGN(Bytes reply, server::read_params(address, node, 0x00));
    auto f = protocol::parse_short_frame(reply);
    auto o = f ? protocol::parse_options_block(f->data) : std::nullopt;
    if (!o) return fail("無法確認控制器型別，未寫入");
    if (o->type_byte != 0xC2) return fail("此控制器型別尚未驗證單門對應，未寫入");
  }
  // The block number leads the payload, but the read-back comes without it; hence next, not data,
  // is the expected value.
  Bytes data{0x01};
  data.insert(data.end(), next.begin(), next.end());
  return send_and_compare(address, node, data, next,
                          [&] { return read_auto_open_block(address, node); });
}

Result<WriteOutcome> write_auto_open_flags(const std::string& address, std::uint8_t node,
                                           const std::array<bool, 6>& flags,
                                           std::string_view token) {
  // The token covers just the four switch bytes 31 to 34, hence 8 hex digits. Other option bytes
  // may have changed since the caller's read; they are taken from the fresh block and sent back as
  // they are.
  if (token.size() != 8) return fail("請先讀取開放選項");
  std::lock_guard lock(server::device_lock(address));
  VEKO_TRY_ASSIGN(Bytes reply, server::read_params(address, node, 0x00));
  auto f = protocol::parse_short_frame(reply);
  auto o = f ? protocol::parse_options_block(f->data) : std::nullopt;
  if (!o) return fail("選項讀回失敗，未寫入");
  Bytes content = o->block;
  // Guards the slice and the bit edits below, which reach byte 34.
  if (content.size() < 35) return fail("選項格式不符");
  if (hex_of(Bytes(content.begin() + 31, content.begin() + 35)) != token)
    return fail("卡機選項已變更，請重新讀取；未寫入");
  for (std::size_t i = 0; i < 6; ++i) {
    auto [at, bit] = kFlagBits[i];
    // Sets or clears one bit and leaves the rest of the byte alone, which matters because two
    // switches share byte 33 and two share byte 34.
    content[at] = static_cast<std::uint8_t>(flags[i] ? content[at] | bit : content[at] & ~bit);
  }
  // The node number goes out in place of the first content byte, so the copy starts at the second.
  Bytes data{0x00, node};
  data.insert(data.end(), content.begin() + 1, content.end());
  return send_and_compare(address, node, data, content,
                          [&] { return read_options_content(address, node); });
}

// Same column layout as the auto-open block but without ports: starts from byte 0, active values
// from 32, inverted days from 64. A short block gives zero rows.
std::array<BellRow, 16> bell_rows(const Bytes& t) {
  std::array<BellRow, 16> rows{};
  for (std::size_t i = 0; i < 16 && t.size() >= 80; ++i)
    rows[i] = {le16(t, 2 * i), le16(t, 32 + 2 * i), static_cast<unsigned>(~t[64 + i] & 0xFF)};
  return rows;
}

Result<Bytes> read_bell_block(const std::string& address, std::uint8_t node) {
  return read_block(address, node, 0x02, 80, "定時鈴回應長度或來源不符");
}

Result<WriteOutcome> write_bell_row(const std::string& address, std::uint8_t node, unsigned row,
                                    const BellRow& v, std::string_view token) {
  if (row > 15 || v.start > 1439 || v.active < 1 || v.active > 3600 || v.days > 255)
    return fail("定時鈴欄位無效；未傳送");
  // 80 bytes as hex. The sequence from here on matches write_auto_open_row, without the controller
  // type check.
  if (token.size() != 160) return fail("請先讀取定時鈴");
  std::lock_guard lock(server::device_lock(address));
  VEKO_TRY_ASSIGN(Bytes table, read_bell_block(address, node));
  if (hex_of(table) != token) return fail("卡機定時鈴已變更，請重新讀取後再編輯；未寫入");
  Bytes next = table;
  put_le16(next, 2 * row, v.start);
  put_le16(next, 32 + 2 * row, v.active);
  next[64 + row] = static_cast<std::uint8_t>(~v.days);
  Bytes data{0x02};
  data.insert(data.end(), next.begin(), next.end());
  return send_and_compare(address, node, data, next, [&] { return read_bell_block(address, node); });
}

namespace {
// One weekday read, three tries 80 ms apart. Requires: the caller holds the lock.
Result<Bytes> read_duty_day(const std::string& address, std::uint8_t node, unsigned weekday) {
  const Bytes frame = protocol::build_frame(node, 0x12, Bytes{0x03, static_cast<std::uint8_t>(weekday), 0x01});
  Error last{"值班時段回應長度或來源不符", ""};
  // A failed request, an unreadable reply, a wrong station and a wrong length are all retried; the
  // error of the last try is what the caller sees. Repeating is harmless because this only reads.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) clock().sleep_for(std::chrono::milliseconds(80));
    auto reply = server::device_request(address, frame);
    if (!reply) {
      last = reply.error();
      continue;
    }
    auto f = server::parse_settings_reply(*reply);
    if (!f) {
      last = f.error();
      continue;
    }
    if (f->data.empty() || f->data[0] != node) {
      last = Error{"值班時段讀回來源站號不符", ""};
      continue;
    }
    // One station byte and the 40 bytes of the day.
    if (f->dest != 0 || f->code != protocol::kReplyData || f->data.size() != 41) {
      last = Error{"值班時段回應長度或來源不符", ""};
      continue;
    }
    return Bytes(f->data.begin() + 1, f->data.end());
  }
  return fail(std::move(last));
}
}  // namespace

// Takes the lock for callers that do not hold it; write_duty_day already does and calls
// read_duty_day directly.
Result<Bytes> read_duty_day_locked(const std::string& address, std::uint8_t node, unsigned weekday) {
  std::lock_guard lock(server::device_lock(address));
  return read_duty_day(address, node, weekday);
}

Result<WriteOutcome> write_duty_day(const std::string& address, std::uint8_t node, unsigned weekday,
                                    const Bytes& day, std::string_view token) {
  if (weekday > 6) return fail("星期無效（須 0~6）；未傳送");
  if (token.size() != 80) return fail("請先讀取值班時段");
  if (day.size() != 40) return fail("值班時段資料格式錯誤；未傳送");
  // Eight periods of four bytes: start hour, start minute, end hour, end minute. 08 1E 11 00 is
  // 08:30 to 17:00, and four FF bytes mark an unused period. The order of start and end is not
  // checked, and the last 8 of the 40 bytes are sent as given.
  for (std::size_t s = 0; s < 8; ++s) {
    const std::uint8_t* p = &day[4 * s];
    const bool unused = p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF && p[3] == 0xFF;
    if (!unused && (p[0] >= 24 || p[2] >= 24 || p[1] >= 60 || p[3] >= 60))
      return fail("值班時段欄位無效（時刻須 00:00~23:59）；未寫入");
  }
  std::lock_guard lock(server::device_lock(address));
  VEKO_TRY_ASSIGN(Bytes current, read_duty_day(address, node, weekday));
  if (hex_of(current) != token) return fail("卡機值班時段已變更，請重新讀取後再編輯；未寫入");
  Bytes data{0x03, static_cast<std::uint8_t>(weekday), 0x01};
  data.insert(data.end(), day.begin(), day.end());
  auto reply = server::device_request(address, protocol::build_frame(node, 0x20, data));
  // Unlike send_and_compare, a missing acknowledgement ends here without a read-back, so NoAck
  // leaves open whether the controller took the data.
  if (!reply || !protocol::is_ack_reply(*reply)) return WriteOutcome::NoAck;
  auto back = read_duty_day(address, node, weekday);
  if (!back) return WriteOutcome::ReadBackFailed;
  return *back == day ? WriteOutcome::Verified : WriteOutcome::Mismatch;
}

}  // namespace veko::tables
