/*
 * Writes one group of parameters to a controller, or copies the options of one model E controller
 * to others, and reports whether each write took effect. apply_param picks apply_h or apply_e by
 * model; these turn form text into bytes and refuse bad input before anything is written. After
 * that a WriteOutcome carries the result, and only Verified counts as success. Times travel as
 * hundredths of a second, converted by seconds_to_units and shown by seconds_shown. Failures are
 * answered with status 200 and a false ok flag.
 */
#include "web/routes/param_writes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "auth/audit.h"
#include "core/device_key.h"
#include "core/text_units.h"
#include "db/open.h"
#include "protocol/card.h"
#include "protocol/frame.h"
#include "server/card_format_setting.h"
#include "server/device_params.h"
#include "server/operations.h"
#include "server/registry.h"
#include "server/transport.h"

namespace veko::web {
namespace {

using server::WriteOutcome;

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

bool is_flag(std::string_view v) { return v == "1" || v == "true" || v == "on"; }

// Units are hundredths of a second, shown to one decimal: 550 gives 5.5, and 555 becomes 55.5,
// rounds to 56 and shows 5.6.
std::string seconds_shown(std::uint16_t units) {
  return fmt::format("{:.1f}", std::round(units / 10.0) / 10.0);
}

// Accepts text only when all of it is a number from lo to hi. from_chars takes no leading space or
// plus sign, so "12a", " 12" and "+12" give nothing; callers strip what they want to allow.
template <class T>
std::optional<T> whole(std::string_view s, T lo, T hi) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

struct Active {
  std::string key, address, model;
  std::uint8_t node = 0;
};

// Gives an error when the list cannot be read, an empty optional when no active device has this
// key, else the device with its model. Callers must test both layers before dereferencing.
Result<std::optional<Active>> find_active(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(auto devices, server::list_active_devices(conn));
  for (const auto& d : devices)
    if (device_key(d.address, d.node) == key)
      return std::optional<Active>(
          Active{std::string(key), d.address, server::device_model(conn, std::string(key)), d.node});
  return std::optional<Active>{};
}

// Falls back to the key when the query fails or finds no row, so a message can still identify the
// device.
std::string name_of(db::Connection& conn, const std::string& key) {
  auto n = conn.query_optional<std::string>("SELECT name FROM configured_devices WHERE device_key=?1",
                                            key);
  return n && *n ? **n : key;
}

// A failed audit entry does not change the answer, because the write has already been attempted by
// the time this runs.
void audit(const ApiRequest& r, db::Connection& conn, std::string_view what, std::string_view key,
           std::string_view kind, WriteOutcome o) {
  (void)auth::write_audit(conn, r.session.id, what, fmt::format("{} {}", key, kind),
                          server::write_outcome_label(o));
}

// One 0x20 write of `data` (block number first), then the block read back, all
// under the controller's lock so no other frame gets in between.
template <class Check>
WriteOutcome write_block(const Active& d, const protocol::Bytes& data, Check&& matches) {
  std::lock_guard lock(server::device_lock(d.address));
  auto reply = server::device_request(d.address, protocol::build_frame(d.node, 0x20, data));
  if (!server::acknowledged(reply)) return WriteOutcome::NoAck;
  auto back = server::read_params(d.address, d.node, data[0]);
  if (!back) return WriteOutcome::ReadBackFailed;
  auto f = protocol::parse_short_frame(*back);
  if (!f) return WriteOutcome::ReadBackFailed;
  // The check gives nothing when the reply is too short to compare. That is kept apart from a full
  // reply with other values: the first is ReadBackFailed, the second Mismatch.
  std::optional<bool> same = matches(f->data);
  if (!same) return WriteOutcome::ReadBackFailed;
  return *same ? WriteOutcome::Verified : WriteOutcome::Mismatch;
}

// Exists only once a write was attempted; refused input travels as the Result's error instead. So
// apply_param audits attempts, failed ones included, but not refusals.
struct Outcome {
  WriteOutcome o;
  std::string text;
};

Result<Outcome> apply_h(const Active& d, std::string_view kind, const auto& field) {
  const bool relay = kind == "relay";
  if (!relay && kind != "closedelay") return fail("此項目 H 系列尚未開放（格式未經實機驗證），未傳送");
  protocol::Bytes bytes;
  std::uint16_t at = 0;
  if (relay) {
    auto main = seconds_to_units(field("main")), alarm = seconds_to_units(field("alarm"));
    if (!main || !alarm) return fail("開門/警報秒數須為 0~600");
    // Main and alarm are written together from this position: 3 s and 1.5 s become the words 300
    // and 150, four bytes.
    at = 0x0012;
    protocol::put16(bytes, *main);
    protocol::put16(bytes, *alarm);
  } else {
    auto delay = seconds_to_units(field("close_delay"));
    if (!delay) return fail("關門延遲秒數須為 0~600");
    at = 0x001C;
    protocol::put16(bytes, *delay);
  }
  // Read before the write so that the message can show the old values; if the read fails, that
  // text is left out and the write still goes ahead.
  std::string before;
  if (auto p = server::read_basic_params_h(d.address, d.node))
    before = fmt::format("（原值 開門{}s／警報{}s／關門延遲{}s）", seconds_shown(p->main_relay),
                         seconds_shown(p->alarm_relay), seconds_shown(p->close_delay));
  WriteOutcome o = server::write_eeprom_h(d.address, d.node, at, bytes);
  return Outcome{o, fmt::format("{}{}：{}", relay ? "開門／警報時間" : "關門延遲", before,
                                server::write_outcome_label(o))};
}

Result<Outcome> apply_e(db::Connection& conn, const Active& d, std::string_view kind,
                        const auto& field) {
  if (kind == "relay") {
    std::array<std::uint16_t, 4> v{};
    const char* names[] = {"main", "wg", "alarm", "lift"};
    // All four times must parse before the write, so one bad field refuses the whole group.
    for (std::size_t i = 0; i < 4; ++i) {
      auto u = seconds_to_units(field(names[i]));
      if (!u) return fail("開門/警報秒數須為 0~600");
      v[i] = *u;
    }
    std::string before;
    if (auto rt = server::read_relay_times(d.address, d.node))
      before = fmt::format("（原值 主{}s/WG{}s/警報{}s/電梯{}s）", seconds_shown(rt->values[0]),
                           seconds_shown(rt->values[1]), seconds_shown(rt->values[2]),
                           seconds_shown(rt->values[3]));
    WriteOutcome o = server::write_param_words(d.address, d.node, v);
    return Outcome{o, fmt::format("開門時間{}：{}", before, server::write_outcome_label(o))};
  }
  if (kind == "roveva") {
    auto capacity = whole<int>(field("capacity"), 0, 2);
    if (!capacity) return fail("容量模式須為 0/1/2");
    auto pin = whole<int>(field("pin_mode"), 0, 255);
    if (!pin || (*pin != 8 && *pin != 4)) return fail("PIN 模式須為 4 或 8");
    protocol::Bytes data{0x19, static_cast<std::uint8_t>(is_flag(field("free_main"))),
                         static_cast<std::uint8_t>(is_flag(field("free_wg"))),
                         static_cast<std::uint8_t>(is_flag(field("black_uid"))),
                         static_cast<std::uint8_t>(*capacity), static_cast<std::uint8_t>(*pin)};
    // Index 0 is the block number, so the comparison starts at 1 and covers the five setting
    // bytes; fewer than six bytes back cannot be judged.
    WriteOutcome o = write_block(d, data, [&](const protocol::Bytes& back) -> std::optional<bool> {
      if (back.size() < 6) return std::nullopt;
      return std::equal(data.begin() + 1, data.end(), back.begin() + 1);
    });
    return Outcome{o, std::string(server::write_outcome_label(o))};
  }
  if (kind == "editpw") {
    const std::string pw_text = field("pw");
    std::string_view pw = trim_space(pw_text);
    // whole takes no plus sign, so one is removed here: "+1234" is written as 1234, while "++1" is
    // refused.
    if (pw.starts_with('+')) pw.remove_prefix(1);
    auto n = whole<std::uint32_t>(pw, 0, 0xFFFFFFFFu);
    if (!n) return fail("Edit 密碼須為數字");
    protocol::Bytes data{0x18};
    protocol::put32(data, *n);
    WriteOutcome o = write_block(d, data, [&](const protocol::Bytes& back) -> std::optional<bool> {
      if (back.size() < 5) return std::nullopt;
      return std::equal(data.begin() + 1, data.end(), back.begin() + 1);
    });
    return Outcome{o, std::string(server::write_outcome_label(o))};
  }
  if (kind == "master") {
    const bool aba = server::read_card_display_format(conn);
    protocol::Bytes data{0x04};
    // The block number plus three slots of eight bytes makes 25. Each slot is rewritten, so a
    // field that parses to no card fills its slot with 0xFF instead of keeping the old content. A
    // card is four zero bytes, then its 32-bit tag.
    for (int i = 0; i < 3; ++i) {
      auto card = protocol::parse_card_number(field(fmt::format("m{}", i)), aba);
      if (!card) return fail(fmt::format("主卡 {}：{}", i + 1, card.error().message));
      if (!*card) {
        data.insert(data.end(), 8, 0xFF);
      } else {
        data.insert(data.end(), 4, 0x00);
        protocol::put32(data, (*card)->tag);
      }
    }
    WriteOutcome o = write_block(d, data, [&](const protocol::Bytes& back) -> std::optional<bool> {
      if (back.size() <= 24) return std::nullopt;
      return std::equal(data.begin() + 1, data.end(), back.begin() + 1);
    });
    return Outcome{o, std::string(server::write_outcome_label(o))};
  }
  if (kind == "options") {
    protocol::DoorOptions opts;
    auto byte = [&](const char* name) { return whole<int>(trim_space(field(name)), 0, 255); };
    auto mc = byte("main_close_delay"), wc = byte("wg_close_delay"), arm = byte("arm_delay"),
         alarm = byte("alarm_delay");
    if (!mc || !wc || !arm || !alarm) return fail("關門延遲／警戒／警報延遲須為 0~255 秒");
    const std::string duress_text = field("duress_code");
    std::string_view duress = trim_space(duress_text);
    // An empty duress code is sent as 0; other text must be a number up to 65535, the range of the
    // 16-bit field.
    auto dc = duress.empty() ? std::optional<int>(0) : whole<int>(duress, 0, 65535);
    if (!dc) return fail("脅迫密碼須為數字");
    auto lock = byte("max_error_lock");
    if (!lock) return fail("連續錯誤上鎖次數須為 0~255");
    // The position in this list is the index in opts.main and opts.wg, so reordering the names
    // would move settings to other flags. Each name is read twice, as in main_entry and wg_entry.
    // A value that is_flag does not accept turns the flag off, so the form must send the full set.
    static constexpr const char* kFlags[10] = {
        "antipassback", "entry",      "force_open_alarm", "egress_button", "skip_pin",
        "auto_lock",    "attendance", "inhibit_keypad",   "fp_only",       "egress_beep"};
    for (std::size_t i = 0; i < 10; ++i) {
      opts.main[i] = is_flag(field(fmt::format("main_{}", kFlags[i])));
      opts.wg[i] = is_flag(field(fmt::format("wg_{}", kFlags[i])));
    }
    opts.close_delay_main = static_cast<std::uint8_t>(*mc);
    opts.close_delay_wg = static_cast<std::uint8_t>(*wc);
    opts.arm_delay = static_cast<std::uint8_t>(*arm);
    opts.alarm_delay = static_cast<std::uint8_t>(*alarm);
    opts.duress = static_cast<std::uint16_t>(*dc);
    opts.lockout_errors = static_cast<std::uint8_t>(*lock);
    WriteOutcome o = server::write_options(d.address, d.node, opts);
    return Outcome{o, std::string(server::write_outcome_label(o))};
  }
  return fail("未知的參數類型");
}

}  // namespace

// Empty text gives nothing rather than 0. from_chars also reads "inf" and "nan", and nan would
// slip past both range comparisons, hence isfinite. Rounding matters: 0.29 * 100 is slightly below
// 29 in a double and would be cut to 28. The top value 600 gives 60000, which fits 16 bits.
std::optional<std::uint16_t> seconds_to_units(std::string_view text) {
  text = trim_space(text);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v < 0 ||
      v > 600)
    return std::nullopt;
  return static_cast<std::uint16_t>(std::min(65535.0, std::round(v * 100)));
}

ApiResponse apply_param(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  // Stored scans are marked dirty before the write, and a failed update stops the request, so no
  // parameter is written here while those scans still pass for complete. The mark stays when a
  // later check refuses the request.
  if (!conn->execute("UPDATE device_scans SET state='dirty' WHERE state IN ('reading','complete')"))
    return message(false, "無法更新卡機讀取紀錄，未寫入卡機參數");
  auto field = [&](std::string_view name) { return request_param(r.body, name); };
  auto dev = find_active(*conn, field("device"));
  if (!dev) return message(false, dev.error().message);
  if (!*dev) return message(false, "指定卡機不在目前設定內，未傳送");
  const std::string kind = field("kind");
  // Only the exact model H takes the EEPROM path; any other model text goes to apply_e.
  auto done = (*dev)->model == "H" ? apply_h(**dev, kind, field) : apply_e(*conn, **dev, kind, field);
  if (!done) return message(false, done.error().message);
  audit(r, *conn, "param_write", (*dev)->key, kind, done->o);
  return message(done->o == WriteOutcome::Verified, done->text);
}

// Checks the source and all targets, reads the source's options once, then writes them to one
// target after another. A refusal before the write loop means no controller was changed.
ApiResponse apply_param_template(const ApiRequest& r) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  const std::string source_key = request_param(r.body, "source");
  auto source = find_active(*conn, source_key);
  if (!source) return message(false, source.error().message);
  if (!*source) return message(false, "來源卡機不在目前設定內");
  auto model = conn->query_optional<std::string>(
      "SELECT model FROM configured_devices WHERE device_key=?1", source_key);
  if (!model || !*model || **model != "E") return message(false, "參數範本僅支援 E 系列來源");
  std::vector<std::string> keys;
  {
    const std::string all = request_param(r.body, "targets");
    std::string_view rest = all;
    // Splits on commas, skipping blank pieces and the source itself: with source A, "A, ,B" leaves
    // only B. The last piece has no comma, so substr takes the rest and the loop ends.
    while (true) {
      auto at = rest.find(',');
      std::string_view piece = trim_space(rest.substr(0, at));
      if (!piece.empty() && piece != source_key) keys.emplace_back(piece);
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  if (keys.empty()) return message(false, "請選擇至少一台目標卡機（不含來源）");
  std::vector<Active> targets;
  for (const auto& k : keys) {
    auto m = conn->query_optional<std::string>(
        "SELECT model FROM configured_devices WHERE device_key=?1", k);
    if (!m || !*m || **m != "E") return message(false, fmt::format("目標「{}」非 E 系列，未套用", name_of(*conn, k)));
    auto t = find_active(*conn, k);
    if (!t) return message(false, t.error().message);
    if (!*t) return message(false, "目標卡機不在目前設定內");
    targets.push_back(**t);
  }
  auto options = server::read_options_block((*source)->address, (*source)->node);
  if (!options) return message(false, fmt::format("來源選項讀取失敗：{}", options.error().message));
  std::string results;
  int applied = 0;
  for (const auto& t : targets) {
    // A target that fails does not stop the rest; its outcome goes into its own result entry.
    WriteOutcome o = server::write_options(t.address, t.node, options->second);
    audit(r, *conn, "param_template", t.key, "options", o);
    if (o == WriteOutcome::Verified) ++applied;
    results += fmt::format(R"({}{{"device":"{}","name":"{}","ok":{},"result":"{}"}})",
                           results.empty() ? "" : ",", json_escape(t.key),
                           json_escape(name_of(*conn, t.key)),
                           o == WriteOutcome::Verified ? "true" : "false",
                           json_escape(server::write_outcome_label(o)));
  }
  // The outer ok says the run was carried out, not that each write held: with three targets and
  // one that did not acknowledge, applied is 2 and total is 3.
  return json_answer("200 OK", fmt::format(R"({{"ok":true,"applied":{},"total":{},"source":"{}","results":[{}]}})",
                                           applied, targets.size(),
                                           json_escape(name_of(*conn, source_key)), results));
}

}  // namespace veko::web
