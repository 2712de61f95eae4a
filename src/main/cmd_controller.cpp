// Controller diagnostic tools: each talks to one controller directly, prints what
// it sent and read, and ends with an error when a write is not proven.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "clock/clock.h"
#include "clock/datetime.h"
#include "core/controller_args.h"
#include "event/apply_kinds.h"
#include "event/apply_runner.h"
#include "event/event_display.h"
#include "main/commands.h"
#include "protocol/big5.h"
#include "protocol/events.h"
#include "server/device_params.h"
#include "server/face.h"
#include "server/fingerprint.h"
#include "server/operations.h"

namespace veko::cli {
namespace {

using protocol::Bytes;
using protocol::hex_bytes;
using server::WriteOutcome;
namespace cmd = protocol::cmd;

// Where a command sends its frames. The address is an owned string, so it does not depend on the
// argument list staying alive.
struct Target {
  std::string address;
  std::uint8_t node;
};

// Reads args[0] and args[1] without a size check, so the caller must have made sure of at least
// two arguments. The node is parsed first, and a bad one ends the command before anything is sent.
Result<Target> target_of(Args args) {
  VEKO_TRY_ASSIGN(std::uint8_t node, parse_node_arg(args[1]));
  return Target{parse_controller_address(args[0]), node};
}

// The text goes in as an argument, never as the format string, so braces inside a message are
// printed as they are.
void out(const std::string& s) { fmt::print("{}", s); }
// Handed to the face operations as their output callback. The flush shows each piece at once, even
// when stdout is buffered because it goes to a pipe or a file.
void out_view(std::string_view s) {
  fmt::print("{}", s);
  std::fflush(stdout);
}

// Bounds the position by 16 bits alone, which makes the cast lossless. A command with a tighter
// limit has to check it itself, as cmd_get_lift_h does with 1023.
Result<std::uint16_t> position_arg(Args args, std::size_t i) {
  VEKO_TRY_ASSIGN(auto v, parse_unsigned(args[i], 0xFFFF));
  return static_cast<std::uint16_t>(v);
}

// An optional count: absent or unparsable gives the default.
unsigned count_arg(Args args, std::size_t i, unsigned def, std::uint64_t max = 0xFF) {
  if (args.size() <= i) return def;
  auto v = parse_unsigned(args[i], max);
  // The condition tests the Result, not the number, so a typed 0 comes back as 0 and not as the
  // default.
  return v ? static_cast<unsigned>(*v) : def;
}

// Hexadecimal digits alone (any "0x" already removed), with the parser's texts.
template <class T>
Result<T> parse_hex(std::string_view hex) {
  // Tested before the plus sign is removed, so that an empty text and a lone "+" get different
  // messages: the latter becomes empty one line later and is reported as an invalid digit.
  if (hex.empty()) return fail("cannot parse integer from empty string");
  if (hex.front() == '+') hex.remove_prefix(1);
  T v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  // Stray characters are tested before overflow. from_chars moves past all matching digits even
  // when the value is too large, so for 16 bits "1FFFFZ" is an invalid digit, while "1FFFF" is a
  // number too large.
  if (hex.empty() || ec == std::errc::invalid_argument || p != hex.data() + hex.size())
    return fail("invalid digit found in string");
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  return v;
}

bool has_hex_prefix(std::string_view t) { return t.starts_with("0x") || t.starts_with("0X"); }

// Takes three notations for the same 32-bit card number: site:card in decimal, hexadecimal with a
// 0x prefix, or one decimal number. The colon is looked for first, so both halves around it must
// be decimal.
Result<std::uint32_t> card_arg(std::string_view text) {
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    VEKO_TRY_ASSIGN(auto site, parse_unsigned(text.substr(0, colon), 0xFFFFFFFF));
    VEKO_TRY_ASSIGN(auto card, parse_unsigned(text.substr(colon + 1), 0xFFFFFFFF));
    // Each half is reduced to 16 bits, so the sum fits 32 bits. 1:34464 gives 65536 + 34464 =
    // 100000, and 65537:5 gives the same number as 1:5.
    return static_cast<std::uint32_t>((site % 65536) * 65536 + card % 65536);
  }
  if (has_hex_prefix(text)) return parse_hex<std::uint32_t>(text.substr(2));
  VEKO_TRY_ASSIGN(auto v, parse_unsigned(text, 0xFFFFFFFF));
  return static_cast<std::uint32_t>(v);
}

// The prefix alone decides the base: "0x10" is 16 and "10" is ten.
Result<std::uint16_t> hex_or_decimal16(std::string_view text) {
  if (has_hex_prefix(text)) return parse_hex<std::uint16_t>(text.substr(2));
  VEKO_TRY_ASSIGN(auto v, parse_unsigned(text, 0xFFFF));
  return static_cast<std::uint16_t>(v);
}

// PINs and passwords are never printed; the mask only tells a set value from none.
std::string mask_secret(std::uint64_t v) { return v ? "****" : "0"; }
// The four-digit form for H person lines, where an unset PIN shows as 0000.
std::string mask_secret4(std::uint64_t v) { return v ? "****" : "0000"; }

// The unit is 10 ms, so 150 gives "1.5s". The text keeps one decimal, so 152 reads "1.5s" too and
// the exact value cannot be taken back from it.
std::string seconds_text(std::uint16_t tens_of_ms) { return fmt::format("{:.1f}s", tens_of_ms / 100.0); }

// Splits the card number into its upper and lower 16 bits, the notation card_arg reads back:
// 100000 is shown as 1:34464 and 0x000186A0. The position comes from the caller, which counts it
// along with the records.
std::string person_line_e(std::uint16_t pos, const protocol::CtrlUserE& u) {
  return fmt::format(
      "  位址 {} · 卡號 {}:{:05} (0x{:08X}) · PIN {} · Mode 0x{:02X} · Zone 0x{:02X} · 門 0x{:04X} · 期限 "
      "20{:02}-{:02}-{:02} · Level 0x{:02X} · Option 0x{:02X}{}\n",
      pos, u.card_tag >> 16, u.card_tag & 0xFFFF, u.card_tag, mask_secret(u.pin), u.mode, u.zone, u.doors,
      u.expire[0], u.expire[1], u.expire[2], u.level_zone2, u.antipassback, u.empty_slot() ? "  [空槽]" : "");
}

std::string person_line_h(std::uint16_t pos, const protocol::CtrlUserH& u) {
  return fmt::format("位置 {}：卡號 {}:{:05} · 密碼 {} · 模式 0x{:02X} · 時段 {}\n", pos, u.card_tag >> 16,
                     u.card_tag & 0xFFFF, mask_secret4(u.pin), u.option1, u.option2);
}

// A text in double quotes with the escapes a person can read back unambiguously.
std::string quoted(const std::string& s) {
  // Walks the text one UTF-8 character at a time, so that the escape test sees whole code points
  // and multi-byte characters are copied unbroken.
  std::string q = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 110xxxxx starts two bytes, 1110xxxx three, and other bytes
    // from 0x80 up are taken as four.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it;
    // substr shortens the raw copy in the same way.
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const std::string raw = s.substr(i, n);
    i += n;
    switch (cp) {
      // The continue belongs to the for loop, so a character escaped here skips the control
      // character test below.
      case '"': q += "\\\""; continue;
      case '\\': q += "\\\\"; continue;
      case '\t': q += "\\t"; continue;
      case '\n': q += "\\n"; continue;
      case '\r': q += "\\r"; continue;
      case 0: q += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) q += fmt::format("\\u{{{:x}}}", cp);
    else q += raw;
  }
  return q + "\"";
}

// Takes minutes since midnight: 510 gives 08:30. The value 0 is shown as not set, so a limit at
// exactly midnight looks the same as none.
std::string hhmm(std::uint16_t minutes) {
  if (minutes == 0) return "--:--";
  return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

std::string_view reply_code_word(std::uint8_t code) {
  switch (code) {
    case 4: return "ACK（成功）";
    case 5: return "NACK（被拒）";
    case 6: return "AUTHERR（驗證失敗）";
    default: return "其他回應";
  }
}

// For display only; no command chooses its behaviour by this text, so an unknown type byte does no
// more than print the fallback.
std::string_view model_name(std::uint8_t type) {
  switch (type) {
    case 0xC0: return "AR-881E";
    case 0xC1: return "AR-725Ev2";
    case 0xC2: return "AR-829Ev5/837E";
    case 0xC3: return "AR-821EFv5";
    default: return "未知";
  }
}

// Builds a person from the typed values alone, without reading the controller. All sixteen door
// bits are set, and fields not named here keep the defaults of CtrlUser, so settings of a person
// already at that position are not carried over.
protocol::CtrlUser person_for_write(std::uint16_t pos, std::uint32_t card, std::uint16_t pin) {
  protocol::CtrlUser u;
  u.user_addr = pos;
  u.card_tag = card;
  u.pin = pin;
  u.doors = 0xFFFF;
  u.roveva_mode = 2;
  return u;
}

// The person as it stands on the controller, for rewriting with some fields changed.
protocol::CtrlUser person_from_read(std::uint16_t pos, const protocol::CtrlUserE& r) {
  protocol::CtrlUser u;
  u.user_addr = pos;
  u.card_tag = r.card_tag;
  u.pin = r.pin;
  // The mode byte holds a two-bit value in bits 7 and 6 and one flag in each lower bit: 0x84 gives
  // roveva_mode 2 with expire_enable set and the other flags clear.
  u.roveva_mode = r.mode >> 6;
  u.patrol = r.mode & 0x20;
  u.fp_card_omit = r.mode & 0x10;
  u.card_fp_omit = r.mode & 0x08;
  u.expire_enable = r.mode & 0x04;
  u.guest = r.mode & 0x02;
  u.pwd_change = r.mode & 0x01;
  u.zone = r.zone & 0x3F;
  u.doors = r.doors;
  u.expire = r.expire;
  // One byte carries two fields: level in the top two bits and zone2 in the low six. 0x45 gives
  // level 1 and zone2 5.
  u.level = r.level_zone2 >> 6;
  u.zone2 = r.level_zone2 & 0x3F;
  u.antipassback = r.antipassback & 0x80;
  return u;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

Result<float> parse_float(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  // from_chars takes no leading plus, so it is removed here. A second sign is left in place to
  // make "+-1" and "++1" fail, and a lone "+" stays and fails too.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return fail("invalid float literal");
  return v;
}

std::uint16_t to_tens_of_ms(float seconds) {
  // In single precision, as typed: 1.005f * 100 is the half step 100.5, which rounds up.
  const float v = std::round(seconds * 100.0f);
  // Written as a negation so that NaN, for which every comparison is false, ends here as 0 along
  // with zero and negative input.
  if (!(v > 0)) return 0;
  // Caps at 655.35 seconds. This must come before the cast, since converting a float outside the
  // target range is undefined; infinity is caught here as well.
  if (v >= 65535) return 0xFFFF;
  return static_cast<std::uint16_t>(v);
}

std::string step_line(std::string_view label, WriteOutcome o) {
  return fmt::format("{}：{}\n", label, server::write_outcome_label(o));
}

Result<NaiveDateTime> local_now() {
  VEKO_TRY_ASSIGN(DateTime now, now_utc());
  return to_local(now);
}

}  // namespace

// A failed exchange ends the command with an error, but a reply that cannot be parsed is only
// reported: its raw bytes are already on screen, which is what a diagnostic is for.
Result<void> cmd_poll(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  const Bytes frame = protocol::build_frame(t.node, cmd::kPoll);
  out(fmt::format("TX poll  : {}\n", hex_bytes(frame)));
  VEKO_TRY_ASSIGN(Bytes reply, server::exchange_locked(t.address, t.node, frame));
  out(fmt::format("RX       : {}\n", hex_bytes(reply)));
  auto f = protocol::parse_short_frame(reply);
  if (!f) {
    out(fmt::format("  解析失敗: {}\n", protocol::frame_error_text(f.error())));
    return {};
  }
  out(fmt::format("  echo func=0x{:02X}  source-node={}\n", f->code, f->data.empty() ? 0 : f->data[0]));
  return {};
}

// Sends the event command without data and shows at most one record. An unparsable frame and a
// reply that holds no event both end in the same "nothing to decode" line, with the raw bytes
// above it to tell them apart.
Result<void> cmd_events(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(Bytes reply, server::exchange_locked(t.address, t.node, protocol::build_frame(t.node, cmd::kEvent)));
  out(fmt::format("RX: {}\n", hex_bytes(reply)));
  auto f = protocol::parse_frame(reply);
  auto e = f ? protocol::decode_event_record(*f) : std::nullopt;
  if (e) out(fmt::format("  {}\n", event::event_display_text(*e)));
  else out("  無事件可解（ACK / 無紀錄）\n");
  return {};
}

Result<void> cmd_status(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  // The same command as in cmd_events, but with three 0xFF data bytes, for which the reply is
  // decoded as the queue state and not as an event.
  const std::uint8_t all[] = {0xFF, 0xFF, 0xFF};
  VEKO_TRY_ASSIGN(Bytes reply,
                  server::exchange_locked(t.address, t.node, protocol::build_frame(t.node, cmd::kEvent, all)));
  out(fmt::format("RX: {}\n", hex_bytes(reply)));
  auto f = protocol::parse_frame(reply);
  if (!f) return {};
  if (auto q = protocol::decode_queue_status(*f))
    out(fmt::format("  事件數={}  inPtr={}  outPtr={}\n", q->event_count, q->in_ptr, q->out_ptr));
  else
    out(fmt::format("  非佇列狀態回應 (func=0x{:02X})\n", f->code));
  return {};
}

Result<void> cmd_get_user(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  const unsigned count = count_arg(args, 3, 1);
  VEKO_TRY_ASSIGN(auto users, server::read_users_e_locked(t.address, t.node, pos, count));
  // Runs over the records that were returned, not over the requested count, and derives each
  // position from the start.
  for (std::size_t i = 0; i < users.size(); ++i)
    out(person_line_e(static_cast<std::uint16_t>(pos + i), users[i]));
  return {};
}

// Writes the person in one exchange and judges by the reply alone; nothing is read back. It
// replaces what stands at the position, because the frame is built from the typed values only.
Result<void> cmd_set_user(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  VEKO_TRY_ASSIGN(std::uint32_t card, card_arg(args[3]));
  VEKO_TRY_ASSIGN(auto pin, parse_unsigned(args[4], 0xFFFF));
  const Bytes frame = protocol::build_person_frame(t.node, person_for_write(pos, card, static_cast<std::uint16_t>(pin)));
  out(fmt::format("⚠️ 寫入控制器 TX(0x83): {}\n", hex_bytes(frame)));
  VEKO_TRY_ASSIGN(Bytes reply, server::exchange_locked(t.address, t.node, frame));
  out(fmt::format("RX: {}\n", hex_bytes(reply)));
  auto f = protocol::parse_short_frame(reply);
  // After an unreadable reply the person may or may not be stored, so the message calls the
  // outcome unknown and the write is not repeated.
  if (!f) return fail("卡機回應無法解析；寫入結果不明，未自動重送");
  out(fmt::format("  回應 func=0x{:02X} → {}\n", f->code, reply_code_word(f->code)));
  // Both parts must match: an ACK code in a frame whose destination is not 0 does not count as
  // confirmation.
  if (f->dest != 0 || f->code != protocol::kReplyAck)
    return fail(fmt::format("卡機未確認寫入（{}）；未自動重送", reply_code_word(f->code)));
  return {};
}

// Changes the doors, and the zone if given, of a person who already exists: reads the record,
// rewrites it with those fields replaced, then reads it again. The whole record travels in one
// frame, so the other fields have to come from the first read.
Result<void> cmd_set_doors(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  VEKO_TRY_ASSIGN(std::uint16_t doors, hex_or_decimal16(args[3]));
  // Kept optional so that a missing argument leaves the zone as it was, while a typed 0 sets it to
  // 0.
  std::optional<std::uint8_t> zone;
  if (args.size() > 4) {
    VEKO_TRY_ASSIGN(auto z, parse_unsigned(args[4], 0xFF));
    // The zone field is six bits wide, so higher bits are dropped: 65 becomes 1.
    zone = static_cast<std::uint8_t>(z & 0x3F);
  }
  VEKO_TRY_ASSIGN(auto before, server::read_users_e_locked(t.address, t.node, pos, 1));
  const auto& b = before.front();
  // An empty slot has no person to preserve, so the command stops before writing.
  if (b.empty_slot()) return fail("這個位置是空的；未寫入");
  out(fmt::format("寫入前：Mode 0x{:02X} · Zone 0x{:02X} · 門 0x{:04X} · Level 0x{:02X} · Option 0x{:02X}\n", b.mode,
                  b.zone, b.doors, b.level_zone2, b.antipassback));
  protocol::CtrlUser u = person_from_read(pos, b);
  u.doors = doors;
  if (zone) u.zone = *zone;
  // A missing ACK does not end the command here, because the person may have been stored all the
  // same; the read-back below shows what the controller now holds.
  const bool acked =
      server::acknowledged(server::exchange_locked(t.address, t.node, protocol::build_person_frame(t.node, u)));
  VEKO_TRY_ASSIGN(auto after, server::read_users_e_locked(t.address, t.node, pos, 1));
  const auto& a = after.front();
  // Compares the record that was sent with the one read back, so a difference in a field that was
  // meant to stay unchanged is reported too.
  const auto diffs = server::person_field_name(u, a);
  const std::string cmp = diffs.empty() ? "相符" : fmt::format("不符：{}", join(diffs, "、"));
  out(fmt::format(
      "寫入後：Mode 0x{:02X} · Zone 0x{:02X} · 門 0x{:04X} · Level 0x{:02X} · Option 0x{:02X} · ACK {} · 讀回{}\n",
      a.mode, a.zone, a.doors, a.level_zone2, a.antipassback, acked ? "有" : "無", cmp));
  if (!acked || !diffs.empty()) return fail("未完成核對；未自動重送");
  return {};
}

// Unlike cmd_set_user, this goes through the server's upload with the name in args[5]. The result
// is turned into the event module's write result, whose write_confirmed alone decides between
// success and failure.
Result<void> cmd_upload_user(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  VEKO_TRY_ASSIGN(std::uint32_t card, card_arg(args[3]));
  VEKO_TRY_ASSIGN(auto pin, parse_unsigned(args[4], 0xFFFF));
  const protocol::CtrlUser user = person_for_write(pos, card, static_cast<std::uint16_t>(pin));
  const auto result = event::from_upload_result(server::upload_user_e(t.address, t.node, user, args[5]));
  out(fmt::format("{}\n", event::write_outcome_text(result)));
  if (!event::write_confirmed(result)) return fail("上傳未完成核對，請依階段結果處理");
  return {};
}


Result<void> cmd_get_alias(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  const unsigned count = count_arg(args, 3, 1);
  VEKO_TRY_ASSIGN(auto names, server::read_names_e_locked(t.address, t.node, pos, count));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Spaces are cut only after decoding and only at the end. The hex column prints the field as
    // it was read, so the padding can still be seen.
    std::string text = protocol::decode_big5(names[i]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out(fmt::format("  位址 {} · 別名 {} · hex {}\n", pos + i, quoted(text), hex_bytes(names[i])));
  }
  return {};
}

// The main parameter block must be readable, or the command fails. The relay times and master
// cards are extra reads: if one fails, its error is printed and the rest still follows.
Result<void> cmd_get_params(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(auto p, server::read_device_params(t.address, t.node));
  out(fmt::format("控制器站號 {}（{}, type 0x{:02X}）\n", t.node, model_name(p.type_byte), p.type_byte));
  out(fmt::format("  門數：主門 {} / WG門 {}\n", p.main_door, p.wg_door));
  out(fmt::format("  開門(繼電器)時間：主門 {} · WG {} · 警報 {}\n", seconds_text(p.relay_main),
                  seconds_text(p.relay_wg), seconds_text(p.relay_alarm)));
  out(fmt::format("  關門延遲：主門 {}s · WG {}s\n", p.close_delay_main, p.close_delay_wg));
  out(fmt::format("  拒同卡間隔：{}\n", seconds_text(p.same_card_interval)));
  const std::string_view mode = p.access_mode == 8 ? "僅4碼PIN" : p.access_mode == 4 ? "位址+4碼PIN" : "其他";
  static constexpr std::string_view kCapacity[] = {"16384/64樓", "32768/32樓", "65536/16樓"};
  // The mode comes from the controller, so it is checked before it is used as an index; values of
  // 3 and above show "?".
  const std::string_view capacity = p.capacity_mode < 3 ? kCapacity[p.capacity_mode] : "?";
  out(fmt::format("  存取模式：{}（{}）· 容量模式：{}\n", mode, p.access_mode, capacity));
  static constexpr std::string_view kUart[] = {"Fingerprint 3DO-1500", "Fingerprint 9000", "保留的 UART2 模式",
                                               "其他 UART2 功能", "無法判定"};
  // Clamped to the last entry, so 4 and everything above it share the "cannot tell" text and the
  // index stays inside the table.
  out(fmt::format("  UART2／生物模組設定：{}\n", kUart[std::min<unsigned>(p.uart2_mode, 4)]));
  // Two flags of the same option byte: bit 7 is anti-passback and bit 4 the exit button, both for
  // the main door.
  out(fmt::format("  反潛回(主門)：{} · Egress按鈕(主門)：{}\n", (p.main_option & 0x80) ? "開" : "關",
                  (p.main_option & 0x10) ? "開" : "關"));
  out(fmt::format("  Edit密碼：{} · 一般密碼：{}\n", mask_secret(p.edit_password), mask_secret(p.general_password)));
  if (auto r = server::read_relay_times(t.address, t.node))
    out(fmt::format("  [16H 複核] 開門時間 主 {} · WG {} · 警報 {} · 電梯 {}\n", seconds_text(r->values[0]),
                    seconds_text(r->values[1]), seconds_text(r->values[2]), seconds_text(r->values[3])));
  else
    out(fmt::format("  [16H] 讀取失敗: {}\n", r.error().message));
  if (auto m = server::read_master_card(t.address, t.node)) {
    for (std::size_t i = 0; i < m->size(); ++i) {
      const auto& slot = (*m)[i];
      // A slot counts as unset only when every byte is 0xFF; a single other byte makes it print as
      // a card.
      const bool unset = std::all_of(slot.begin(), slot.end(), [](auto b) { return b == 0xFF; });
      out(fmt::format("  主卡{}：{}\n", i + 1, unset ? std::string("（未設）") : hex_bytes(slot)));
    }
  } else {
    out(fmt::format("  主卡讀取失敗: {}\n", m.error().message));
  }
  return {};
}

// The fingerprint and face commands take 32-bit positions, unlike the 16-bit ones of position_arg.
Result<std::uint32_t> position32_arg(Args args, std::size_t i) {
  VEKO_TRY_ASSIGN(auto v, parse_unsigned(args[i], 0xFFFFFFFF));
  return static_cast<std::uint32_t>(v);
}

Result<void> cmd_get_fingerprint_count(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  // Leaving the argument out and typing "all" mean the same. Both keep this preset, and only
  // another text is parsed as a position.
  std::uint32_t pos = server::kAllPositions;
  std::string label = "全部位置";
  if (args.size() > 2 && args[2] != "all") {
    VEKO_TRY_ASSIGN(pos, position32_arg(args, 2));
    label = fmt::format("位置 {}", pos);
  }
  VEKO_TRY_ASSIGN(auto c, server::fingerprint_count_locked(t.address, t.node, pos));
  out(fmt::format("{}：該位置模板 {} 枚；全機模板 {} 枚\n", label, c.user_count, c.device_total));
  return {};
}

// Prints only the number and lengths of the templates, never their bytes.
Result<void> cmd_read_fingerprint_memory(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint32_t pos, position32_arg(args, 2));
  VEKO_TRY_ASSIGN(auto tpl, server::read_fingerprint_templates(t.address, t.node, pos));
  out(fmt::format("位置 {}：讀取 {} 枚 FMR；記錄長度 {} bytes；區塊總長 {} bytes。資料只在記憶體中並於離開時清除。\n", pos,
                  tpl.record_lengths.size(), server::record_lengths_text(tpl.record_lengths), tpl.blob.size()));
  // The wipe comes after the output because the line above still needs the size of the blob.
  tpl.blob.wipe();
  return {};
}

Result<void> cmd_copy_fingerprint_memory(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint32_t from, position32_arg(args, 2));
  VEKO_TRY_ASSIGN(std::uint32_t to, position32_arg(args, 3));
  // The server function takes a source and a destination controller; here both are the same one,
  // so the copy runs between two positions of one device.
  VEKO_TRY_ASSIGN(auto lengths, server::copy_fingerprint(t.address, t.node, from, t.address, t.node, to));
  out(fmt::format("位置 {} → {}：複製並讀回核對相符；FMR 長度 {} bytes。\n", from, to,
                  server::record_lengths_text(lengths)));
  return {};
}

Result<void> cmd_compare_fingerprint_memory(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint32_t a, position32_arg(args, 2));
  VEKO_TRY_ASSIGN(std::uint32_t b, position32_arg(args, 3));
  VEKO_TRY_ASSIGN(auto first, server::read_fingerprint_templates(t.address, t.node, a));
  VEKO_TRY_ASSIGN(auto second, server::read_fingerprint_templates(t.address, t.node, b));
  // Compared before the wipe, which destroys the contents. The record lengths count as well: equal
  // bytes split into records differently are not the same templates.
  const bool same = first.record_lengths == second.record_lengths && first.blob == second.blob;
  // Both blobs are wiped before the result is acted on, so the mismatch return below leaves no
  // template behind. The lengths printed at the end are a separate member.
  first.blob.wipe();
  second.blob.wipe();
  if (!same) return fail("兩位置範本讀回不相符");
  out(fmt::format("位置 {} 與 {}：範本逐位元組相符，FMR 長度 {} bytes。\n", a, b,
                  server::record_lengths_text(first.record_lengths)));
  return {};
}

Result<void> cmd_set_relay(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  std::array<float, 4> typed{};
  std::array<std::uint16_t, 4> values{};
  // All four numbers are parsed before the first exchange, so one bad argument stops the command
  // with nothing sent. A typed 1.5 becomes 150.
  for (std::size_t i = 0; i < 4; ++i) {
    VEKO_TRY_ASSIGN(typed[i], parse_float(args[2 + i]));
    values[i] = to_tens_of_ms(typed[i]);
  }
  // Shows the old values so that they can be typed in again by hand. If this read fails, the line
  // is left out and the write still goes ahead.
  if (auto r = server::read_relay_times(t.address, t.node))
    out(fmt::format("寫前現值(備份)：主 {:.1f}s · WG {:.1f}s · 警報 {:.1f}s · 電梯 {:.1f}s\n", r->values[0] / 100.0,
                    r->values[1] / 100.0, r->values[2] / 100.0, r->values[3] / 100.0));
  out(fmt::format("⚠️ 寫入 0x20/16H：主 {:.1f}s · WG {:.1f}s · 警報 {:.1f}s · 電梯 {:.1f}s\n", typed[0], typed[1],
                  typed[2], typed[3]));
  const WriteOutcome o = server::write_param_words(t.address, t.node, values);
  out(fmt::format("讀回核對：{} · {}\n", o == WriteOutcome::Verified ? "✓ 相符" : "✗ 未相符",
                  server::write_outcome_label(o)));
  if (o != WriteOutcome::Verified) return fail("繼電器時間寫入未通過讀回核對");
  return {};
}

Result<void> cmd_options_selftest(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(auto read, server::read_options_block(t.address, t.node));
  // Kept unchanged for the whole run: it is the base of the test value, the data for the restore
  // and the reference for the final comparison.
  const protocol::DoorOptions original = read.second;
  const auto& m = original.main;
  // The labels do not follow the index order: m[3] is the door button and m[2] the lock on
  // closing, so the arguments are swapped to match the text.
  out(fmt::format("主門選項：一進一出 {} · 強迫開門警報 {} · 開門按鈕 {} · 關門自鎖 {} · 納入考勤 {}\n", m[0], m[1], m[3],
                  m[2], m[4]));
  out(fmt::format("關門延遲 主 {}s／WG {}s · 警戒延遲 {}s · 警報延遲 {}s · 脅迫密碼 {} · 連續錯誤上鎖 {}\n",
                  original.close_delay_main, original.close_delay_wg, original.arm_delay, original.alarm_delay,
                  mask_secret(original.duress), original.lockout_errors));
  protocol::DoorOptions test = original;
  test.main[1] = !test.main[1];
  // Picks a number that differs from the present one, so the write really changes something: 9
  // becomes 8, and any other value becomes 9.
  test.lockout_errors = original.lockout_errors == 9 ? 8 : 9;
  const WriteOutcome w = server::write_options(t.address, t.node, test);
  out(step_line("寫入測試值（切換強迫開門警報、改上鎖次數）", w));
  // Runs whatever the outcome of the test write was, since a write that was not verified may still
  // have changed the controller.
  const WriteOutcome r = server::write_options(t.address, t.node, original);
  out(step_line("還原", r));
  VEKO_TRY_ASSIGN(auto again, server::read_options_block(t.address, t.node));
  // Checked ahead of the two step results: a controller left with other settings than before is
  // reported first, even if both steps claimed success.
  if (again.second != original) return fail("還原後與原值不符");
  if (w != WriteOutcome::Verified || r != WriteOutcome::Verified) return fail("有項目未核對相符");
  out("全部讀回核對相符，並已還原\n");
  return {};
}

Result<void> cmd_get_timezone(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(auto index, parse_unsigned(args[2], 0xFF));
  VEKO_TRY_ASSIGN(Bytes rec, server::read_timezones_e_locked(t.address, t.node, static_cast<std::uint8_t>(index)));
  const auto tz = protocol::timezone_from_record(rec, static_cast<unsigned>(index));
  out(fmt::format("  時段 {} · 假日可通行={} · 連結={} · 等級={}\n", index, tz.holiday_pass, tz.link, tz.level));
  static constexpr std::string_view kDays[] = {"日", "一", "二", "三", "四", "五", "六"};
  // Day 0 is Sunday. Each day holds a start and an end in minutes, which hhmm turns into clock
  // times.
  for (std::size_t i = 0; i < 7; ++i)
    out(fmt::format("    週{} {} ~ {}\n", kDays[i], hhmm(tz.days[i].first), hhmm(tz.days[i].second)));
  return {};
}

Result<void> cmd_get_lift_h(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t start, position_arg(args, 2));
  const unsigned count = count_arg(args, 3, 1, 0xFFFF);
  // A count of 0 needs its own test, because with a start of 5 the sum would be 4 and pass. Start
  // 1000 with count 24 ends at 1023 and is allowed; count 25 is refused.
  if (count < 1 || std::size_t{start} + count - 1 > 1023) return fail("用戶位置超出 0～1023");
  // Four bytes per position, so position 10 starts 40 bytes after the base, and the whole range
  // comes from one call.
  VEKO_TRY_ASSIGN(Bytes b, server::read_eeprom_locked(t.address, t.node,
                                                      static_cast<std::uint16_t>(server::kHLiftBase + 4 * start),
                                                      std::size_t{4} * count));
  for (unsigned i = 0; i < count; ++i) {
    // The lowest byte comes first. The last one is widened before its shift, because a plain byte
    // is promoted to a signed int and its top bit would land on the sign. 05 00 00 80 gives
    // 0x80000005, printed as FL1 FL3 FL32.
    const std::uint32_t mask = b[i * 4] | (b[i * 4 + 1] << 8) | (b[i * 4 + 2] << 16) | (std::uint32_t{b[i * 4 + 3]} << 24);
    std::vector<std::string> floors;
    for (int bit = 0; bit < 32; ++bit)
      if (mask & (1u << bit)) floors.push_back(fmt::format("FL{}", bit + 1));
    out(fmt::format("  用戶 {:>4}：{} [{}]\n", start + i, floors.empty() ? std::string("（無樓層）") : join(floors, " "),
                    hex_bytes(protocol::ByteView(b).subspan(i * 4, 4))));
  }
  return {};
}

Result<void> cmd_get_holidays(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  const unsigned count = count_arg(args, 2, 16);
  // count_arg's default limit of 255 is what keeps this cast from losing bits.
  VEKO_TRY_ASSIGN(auto days, server::read_holidays_e_locked(t.address, t.node, static_cast<std::uint8_t>(count)));
  if (days.empty()) out("  （無假日）\n");
  for (const auto& [m, d] : days) out(fmt::format("  假日 {:02}/{:02}\n", m, d));
  return {};
}

Result<void> cmd_clear_user(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  // True stands for both steps, the person and the name. It alone decides the result of the
  // command; the two reads below only show the state, and a read that fails just leaves out its
  // line.
  const bool acked = event::clear_device_user(t.address, t.node, pos);
  out(fmt::format("清除(無效化+清別名) 位址 {}: {}\n", pos, acked ? "兩段皆 ACK ✓" : "未全部取得 ACK"));
  if (auto users = server::read_users_e_locked(t.address, t.node, pos, 1); users && !users->empty())
    out(fmt::format("  讀回使用者: {}\n", users->front().empty_slot() ? "空槽 ✓" : "仍有資料 ✗"));
  if (auto names = server::read_names_e_locked(t.address, t.node, pos, 1); names && !names->empty()) {
    const auto& n = names->front();
    // A name counts as blank when it holds nothing but zero bytes and spaces, in any mixture.
    const bool blank = std::all_of(n.begin(), n.end(), [](std::uint8_t b) { return b == 0x00 || b == 0x20; });
    out(fmt::format("  讀回別名: {}\n", blank ? "空白 ✓" : "仍有別名 ✗"));
  }
  if (!acked) return fail("清除未全部取得 ACK");
  return {};
}

Result<void> cmd_get_clock(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(auto c, server::read_clock_locked(t.address, t.node));
  std::string cmp = "（卡機時間無效）";
  if (auto dt = server::clock_datetime(c)) {
    VEKO_TRY_ASSIGN(NaiveDateTime host, local_now());
    // The controller's time has whole seconds, so the host's fraction is dropped before the two
    // are subtracted.
    host.time.nanos = 0;
    const std::int64_t diff = seconds_between(*dt, host);
    // The difference is controller minus host: 10:00:05 against 10:00:02 reads as 3 seconds fast.
    // The sign goes into the word, and equal clocks show as 0 seconds fast.
    cmp = fmt::format("（卡機比主機{} {} 秒）", diff >= 0 ? "快" : "慢", diff >= 0 ? diff : -diff);
  }
  out(fmt::format("站號 {} 時鐘：{} 星期碼 {} {}\n", t.node, server::clock_text(c), c.weekday, cmp));
  return {};
}

Result<void> cmd_face_check(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint32_t pos, position32_arg(args, 2));
  std::optional<std::string> file;
  // Stays empty without a fourth argument, so face_check can tell a missing file from a given one.
  if (args.size() > 3) file = std::string(args[3]);
  return server::face_check(t.address, t.node, pos, file, out_view);
}

Result<void> cmd_face_copy(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint32_t from, position32_arg(args, 2));
  VEKO_TRY_ASSIGN(std::uint32_t to, position32_arg(args, 3));
  return server::face_copy(t.address, t.node, from, to, out_view);
}

Result<void> cmd_face_delete(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint32_t pos, position32_arg(args, 2));
  return server::face_delete(t.address, t.node, pos, out_view);
}

Result<void> cmd_get_clock_info(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  Result<Bytes> reply;
  {
    // read_clock is the variant without a lock of its own, so the lock is taken here. The inner
    // block releases it before the reply is decoded and printed.
    std::lock_guard lock(server::device_lock(t.address));
    reply = server::read_clock(t.address, t.node);
  }
  if (!reply) return fail(reply.error());
  auto f = protocol::parse_short_frame(*reply);
  // The highest byte used below is data[12], so 13 bytes are required even if the clock part alone
  // can be parsed.
  if (!f || !protocol::parse_clock_reply(f->data) || f->data.size() < 13)
    return fail("時鐘回覆沒有完整的韌體／型別欄位");
  const auto c = *protocol::parse_clock_reply(f->data);
  out(fmt::format("站號 {} 時鐘：{}；韌體版本原始碼 0x{:02X}；韌體識別碼 0x{:02X}；控制器型別 0x{:02X}\n", t.node,
                  server::clock_text(c), f->data[8], f->data[11], f->data[12]));
  return {};
}

// Sets the controller to the host's local time plus an optional offset in seconds (-60 sets it one
// minute behind), then proves it by reading the clock again.
Result<void> cmd_sync_clock(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  std::int64_t offset = 0;
  if (args.size() > 2) {
    VEKO_TRY_ASSIGN(offset, parse_signed(args[2], INT32_MIN, INT32_MAX));
  }
  // Held until the command ends, so nobody else using this lock gets between the write and its
  // read-back. The calls below are therefore the ones without a lock of their own.
  std::lock_guard lock(server::device_lock(t.address));
  auto before = server::read_clock_checked(t.address, t.node);
  // Taken after the first read, so the time that read needs does not make the new setting late. A
  // failed first read does not stop the command; it is only mentioned in the output.
  VEKO_TRY_ASSIGN(NaiveDateTime now, local_now());
  VEKO_TRY_ASSIGN(NaiveDateTime target, datetime_plus(now, TimeDelta{offset, 0}));
  auto written = protocol::controller_clock_bytes(target.date, target.time.secs);
  if (!written) return fail("主機時間超出卡機可表示範圍（2000～2099）");
  const bool acked = server::acknowledged(
      server::device_request(t.address, protocol::build_set_clock_frame(t.node, *written)));
  // Two layers on purpose: an empty optional means that no read-back was tried, because the ACK
  // was missing, and an error inside means that it was tried and failed.
  std::optional<Result<protocol::ControllerClock>> back;
  WriteOutcome o = WriteOutcome::NoAck;
  if (acked) {
    back = server::read_clock_checked(t.address, t.node);
    if (!*back) {
      o = WriteOutcome::ReadBackFailed;
    } else {
      auto w = server::clock_datetime(*written);
      auto r = server::clock_datetime(**back);
      // The clock runs on between write and read, so a lag of 0 to 5 seconds is accepted. Written
      // 10:00:00 and read 10:00:02 is verified; 10:00:06 or 09:59:59 is a mismatch. A time that
      // cannot be converted gives -1 and fails too.
      const std::int64_t lag = (w && r) ? seconds_between(*r, *w) : -1;
      o = w && r && written->weekday == (*back)->weekday && lag >= 0 && lag <= 5 ? WriteOutcome::Verified
                                                                                : WriteOutcome::Mismatch;
    }
  }
  out(before ? fmt::format("校時前：{}\n", server::clock_text(*before)) : std::string("校時前：讀取失敗\n"));
  out(fmt::format("寫入：{}（星期碼 {}）\n", server::clock_text(*written), written->weekday));
  if (back && *back) out(fmt::format("讀回：{}\n", server::clock_text(**back)));
  out(fmt::format("結果：{}\n", server::write_outcome_label(o)));
  if (o != WriteOutcome::Verified) return fail("校時未核對相符");
  return {};
}

Result<void> cmd_get_eeprom_h(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  std::string_view hex = args[2];
  // The prefix is optional and the number is hexadecimal either way, so "2500" and "0x2500" name
  // the same address.
  if (has_hex_prefix(hex)) hex.remove_prefix(2);
  VEKO_TRY_ASSIGN(std::uint16_t mem, parse_hex<std::uint16_t>(hex));
  VEKO_TRY_ASSIGN(auto length, parse_unsigned(args[3], 0xFFFF));
  VEKO_TRY_ASSIGN(Bytes b, server::read_eeprom_locked(t.address, t.node, mem, length));
  // Prints 32 bytes per line and a shorter last line when the length is no multiple of 32. The
  // address label is cut to 16 bits.
  for (std::size_t i = 0; i < b.size(); i += 32)
    out(fmt::format("{:04X}: {}\n", static_cast<std::uint16_t>(mem + i),
                    hex_bytes(protocol::ByteView(b).subspan(i, std::min<std::size_t>(32, b.size() - i)))));
  return {};
}

Result<void> cmd_set_timezone_h(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(auto index, parse_unsigned(args[2], 0xFF));
  VEKO_TRY_ASSIGN(auto start, parse_unsigned(args[3], 0xFFFF));
  VEKO_TRY_ASSIGN(auto end, parse_unsigned(args[4], 0xFFFF));
  std::uint64_t link = 127;
  if (args.size() > 5) {
    VEKO_TRY_ASSIGN(link, parse_unsigned(args[5], 0xFF));
  }
  protocol::TimeZone tz;
  tz.index = static_cast<unsigned>(index);
  tz.link = static_cast<std::uint8_t>(link);
  // Only Monday to Friday get the typed times, in minutes since midnight (480 to 1080 is 08:00 to
  // 18:00). Sunday at 0 and Saturday at 6 keep the defaults of TimeZone.
  for (std::size_t d = 1; d <= 5; ++d) tz.days[d] = {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
  const WriteOutcome o = server::write_timezone_h(t.address, t.node, static_cast<unsigned>(index), tz);
  out(fmt::format("{}\n", server::write_outcome_label(o)));
  if (o != WriteOutcome::Verified) return fail("未核對相符；未自動重送");
  return {};
}

Result<void> cmd_get_user_h(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  VEKO_TRY_ASSIGN(auto u, server::read_user_h_locked(t.address, t.node, pos));
  out(person_line_h(pos, u));
  return {};
}

// Reads the same positions twice, once in a single call and once one by one, to compare both the
// contents and the time taken.
Result<void> cmd_get_users_h(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t start, position_arg(args, 2));
  VEKO_TRY_ASSIGN(auto count, parse_unsigned(args[3], 0xFF));
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // The steady clock is used because setting the system time during the run cannot disturb it.
  auto t0 = clock().steady_now();
  VEKO_TRY_ASSIGN(auto multi, server::read_users_multi_h(t.address, t.node, start, static_cast<unsigned>(count)));
  const auto multi_ms = duration_cast<milliseconds>(clock().steady_now() - t0).count();
  for (std::size_t i = 0; i < multi.size(); ++i) out(person_line_h(static_cast<std::uint16_t>(start + i), multi[i]));
  bool same = true;
  t0 = clock().steady_now();
  for (std::size_t i = 0; i < multi.size(); ++i) {
    const auto pos = static_cast<std::uint16_t>(start + i);
    VEKO_TRY_ASSIGN(auto single, server::read_user_h_locked(t.address, t.node, pos));
    if (!(single == multi[i])) {
      // Only noted here, so the loop goes on and lists each differing position before the command
      // fails at the end.
      same = false;
      out(fmt::format("位置 {} 不一致：逐筆讀到\n", pos));
      out(person_line_h(pos, single));
    }
  }
  const auto single_ms = duration_cast<milliseconds>(clock().steady_now() - t0).count();
  out(fmt::format("一次讀 {} 筆：{} ms；逐筆讀 {} 次：{} ms；兩種讀法{}\n", count, multi_ms, count, single_ms,
                  same ? "一致" : "不一致"));
  if (!same) return fail("一次讀多筆與逐筆讀回不一致");
  return {};
}

Result<void> cmd_clear_user_h(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  VEKO_TRY_ASSIGN(std::uint16_t pos, position_arg(args, 2));
  VEKO_TRY_ASSIGN(auto before, server::read_user_h_locked(t.address, t.node, pos));
  out("清除前：" + person_line_h(pos, before));
  VEKO_TRY_ASSIGN(bool cleared, server::clear_user_h(t.address, t.node, pos));
  // Read and printed before the result is judged, so the state of the position is visible even
  // when the clearing was not confirmed.
  VEKO_TRY_ASSIGN(auto after, server::read_user_h_locked(t.address, t.node, pos));
  out("清除後：" + person_line_h(pos, after));
  if (!cleared) return fail("未取得 ACK 或讀回不是全 0；未自動重送");
  out("已清除並讀回核對相符\n");
  return {};
}

// Tests three areas in turn: time zone 11, the holidays and the door relay time. Each is read,
// changed and restored before the next is read, so a failed read between areas does not leave an
// earlier test value without its restore step.
Result<void> cmd_h_selftest(Args args) {
  VEKO_TRY_ASSIGN(Target t, target_of(args));
  std::vector<WriteOutcome> steps;
  // Records and prints an outcome without stopping, so a test write that is not verified is still
  // followed by its restore. The outcomes are judged together at the end.
  auto step = [&](std::string_view label, WriteOutcome o) {
    steps.push_back(o);
    out(step_line(label, o));
  };
  VEKO_TRY_ASSIGN(Bytes zone11, server::read_eeprom_locked(t.address, t.node, 0x23E0, 32));
  out(fmt::format("時段 11 原值：{}\n", hex_bytes(zone11)));
  protocol::TimeZone test;
  test.index = 11;
  test.holiday_pass = true;
  for (std::size_t d = 1; d <= 5; ++d) test.days[d] = {480, 1080};
  step("時段 11 寫入測試值（平日 08:00-18:00、假日可通行）", server::write_timezone_h(t.address, t.node, 11, test));
  step("時段 11 還原", server::write_timezone_h(t.address, t.node, 11, protocol::timezone_from_record(zone11, 11)));

  VEKO_TRY_ASSIGN(Bytes hol, server::read_eeprom_locked(t.address, t.node, server::kHHolidayBase, 240));
  std::vector<protocol::MonthDay> original;
  // The block is 120 pairs of month and day. A month of 0 marks a free entry, which is skipped, so
  // the restore passes only the dates in use.
  for (std::size_t i = 0; i < 240; i += 2)
    if (hol[i] != 0) original.emplace_back(hol[i], hol[i + 1]);
  out(fmt::format("假日原有 {} 筆\n", original.size()));
  step("假日寫入測試（12/25、1/1）", server::write_holidays_h(t.address, t.node, {{1, 1}, {12, 25}}, 2));
  step("假日還原", server::write_holidays_h(t.address, t.node, original, original.size()));

  VEKO_TRY_ASSIGN(auto p, server::read_basic_params_h(t.address, t.node));
  out(fmt::format("參數：開門 {:.1f}s · 警報 {:.1f}s · 關門延遲 {:.1f}s · 操作模式 {} · 主密碼 {}\n", p.main_relay / 100.0,
                  p.alarm_relay / 100.0, p.close_delay / 100.0, p.operation_mode, mask_secret(p.edit_password)));
  // The unit is 10 ms, so 100 more is one second: 300 becomes 400.
  const auto plus = static_cast<std::uint16_t>(p.main_relay + 100);
  // The high byte goes first, the reverse of the lift masks: 400 is sent as 01 90.
  const std::uint8_t up[] = {static_cast<std::uint8_t>(plus >> 8), static_cast<std::uint8_t>(plus)};
  step("開門時間 +1 秒", server::write_eeprom_h(t.address, t.node, 18, up));
  const std::uint8_t orig[] = {static_cast<std::uint8_t>(p.main_relay >> 8), static_cast<std::uint8_t>(p.main_relay)};
  step("開門時間還原", server::write_eeprom_h(t.address, t.node, 18, orig));
  for (auto o : steps)
    if (o != WriteOutcome::Verified) return fail("有項目未核對相符");
  out("全部讀回核對相符，並已還原\n");
  return {};
}

}  // namespace veko::cli
