/*
 * Serves the timetables held in E controllers: the GET handlers read a table from the controller
 * and return it as JSON with a hex token, and the POST handlers check the form fields and write
 * with the token the caller sends back. Each handler first resolves its device through e_device,
 * which yields either an active E controller or a finished refusal. The writes all end in outcome,
 * which records the audit row and turns the write result into the answer. A client must therefore
 * read before it writes and keep the token it was given.
 */
#include "web/routes/device_tables.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "auth/audit.h"
#include "auto_open.h"
#include "core/device_key.h"
#include "db/open.h"
#include "server/registry.h"
#include "server/transport.h"

namespace veko::web {
namespace {

using server::WriteOutcome;

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

// A GET carries its fields in the query string, other methods in the body. A missing field comes
// back as an empty string, which the number parser below refuses.
std::string param(const ApiRequest& r, std::string_view name) {
  if (r.method == "GET") {
    const QueryMap q = parse_query(r.query);
    auto it = q.find(name);
    return it == q.end() ? std::string() : it->second;
  }
  return request_param(r.body, name);
}

// Accepts only a complete unsigned decimal number up to and including hi. Empty text, a sign,
// trailing characters as in "12a" and overflow give nothing; with hi 255, "255" passes and "256"
// does not.
std::optional<unsigned> number(std::string_view s, unsigned hi) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > hi) return std::nullopt;
  return v;
}

struct Device {
  std::string key, address;
  std::uint8_t node = 0;
};

// The active E controller named by `device`, or the refusal to answer.
std::variant<Device, ApiResponse> e_device(const ApiRequest& r, std::string_view missing,
                                           std::string_view not_e) {
  const std::string key = param(r, "device");
  auto devices = server::list_active_devices(r.connection);
  if (!devices) return message(false, devices.error().message);
  for (const auto& d : *devices) {
    if (device_key(d.address, d.node) != key) continue;
    // The series comes from the configuration table, not from the controller. A failed query, a
    // missing row and any series other than E all end in the same refusal, before anything is
    // sent.
    auto model = r.connection.query_optional<std::string>(
        "SELECT model FROM configured_devices WHERE device_key=?1", key);
    if (!model || !*model || **model != "E") return message(false, not_e);
    return Device{key, d.address, d.node};
  }
  return message(false, missing);
}

// Turns a write result into the answer. An error returns at once with its message and no audit
// row. Otherwise the audit is best effort: the controller has already been addressed by now, so a
// database that can't be opened doesn't change the answer. Only Verified is reported as ok; other
// outcomes give ok=false with their label as the text.
ApiResponse outcome(const ApiRequest& r, const Device& d, std::string_view table,
                    const Result<WriteOutcome>& o) {
  if (!o) return message(false, o.error().message);
  if (auto conn = db::open_database(r.database_path))
    (void)auth::write_audit(*conn, r.session.id, "controller_table_write",
                            fmt::format("{} {}", d.key, table), server::write_outcome_label(*o));
  return message(*o == WriteOutcome::Verified, server::write_outcome_label(*o));
}

}  // namespace

ApiResponse get_auto_open(const ApiRequest& r) {
  auto dev = e_device(r, "指定卡機不在目前設定內，未傳送", "開放時段目前僅支援 E 系列；未傳送");
  if (auto* a = std::get_if<ApiResponse>(&dev)) return std::move(*a);
  // The refusal was handled above, so the variant holds a Device here. The reference points into
  // dev, which has to stay alive as long as d is used.
  const Device& d = std::get<Device>(dev);
  Result<tables::Bytes> table, options;
  {
    // One lock covers both reads, so no other holder of this lock can get in between the table and
    // the options. It belongs to the address, not the node, so stations behind the same address
    // share it. The scope ends before the JSON is built, to free the line early.
    std::lock_guard lock(server::device_lock(d.address));
    table = tables::read_auto_open_block(d.address, d.node);
    if (table) options = tables::read_options_content(d.address, d.node);
  }
  // The table is checked first because options is read only after the table succeeded; its error
  // would mean nothing otherwise.
  if (!table) return message(false, table.error().message);
  if (!options) return message(false, options.error().message);
  std::string flags, rows;
  for (bool f : tables::auto_open_flags(*options)) flags += fmt::format("{}{}", flags.empty() ? "" : ",", f);
  for (const auto& row : tables::auto_open_rows(*table))
    rows += fmt::format(R"({}{{"start":{},"stop":{},"ports":{},"days":{}}})", rows.empty() ? "" : ",",
                        row.start, row.stop, row.ports, row.days);
  // The flag token covers only the four bytes at offsets 31 to 34, so a change elsewhere in the
  // options leaves it as it was. The options must hold at least 35 bytes for this slice.
  const tables::Bytes flag_bytes(options->begin() + 31, options->begin() + 35);
  return json_answer(
      "200 OK",
      fmt::format(
          R"({{"ok":true,"single_port_supported":{},"token":"{}","flag_token":"{}","flags":[{}],"rows":[{}]}})",
          !options->empty() && (*options)[0] == 0xC2, tables::hex_of(*table),
          tables::hex_of(flag_bytes), flags, rows));
}

ApiResponse post_auto_open(const ApiRequest& r) {
  auto dev = e_device(r, "指定卡機不在目前設定內，未傳送", "開放時段目前僅支援 E 系列；未傳送");
  if (auto* a = std::get_if<ApiResponse>(&dev)) return std::move(*a);
  const Device& d = std::get<Device>(dev);
  const std::string kind = param(r, "kind");
  if (kind == "row") {
    auto row = number(param(r, "row"), 65535), start = number(param(r, "start"), 65535),
         stop = number(param(r, "stop"), 65535), ports = number(param(r, "ports"), 255),
         days = number(param(r, "days"), 255);
    if (!row || !start || !stop || !ports || !days) return message(false, "時段欄位無效；未傳送");
    return outcome(r, d, "auto-open",
                   tables::write_auto_open_row(d.address, d.node,
                                               {*row, *start, *stop, *ports, *days},
                                               param(r, "token")));
  }
  if (kind == "flags") {
    std::array<bool, 6> flags{};
    for (std::size_t i = 0; i < 6; ++i) {
      const std::string v = param(r, fmt::format("flag{}", i));
      // All six flags must be present as "0" or "1". A missing one reads as empty text and stops
      // the write, so a partial form can't switch the rest off.
      if (v != "0" && v != "1") return message(false, "開放選項欄位無效；未傳送");
      flags[i] = v == "1";
    }
    return outcome(r, d, "auto-open-flags",
                   tables::write_auto_open_flags(d.address, d.node, flags, param(r, "token")));
  }
  return message(false, "未知的開放時段操作；未傳送");
}

ApiResponse get_bell(const ApiRequest& r) {
  auto dev = e_device(r, "指定卡機不在目前設定內，未傳送", "定時鈴目前僅支援 E 系列；未傳送");
  if (auto* a = std::get_if<ApiResponse>(&dev)) return std::move(*a);
  const Device& d = std::get<Device>(dev);
  Result<tables::Bytes> table;
  {
    std::lock_guard lock(server::device_lock(d.address));
    table = tables::read_bell_block(d.address, d.node);
  }
  if (!table) return message(false, table.error().message);
  std::string rows;
  for (const auto& row : tables::bell_rows(*table))
    rows += fmt::format(R"({}{{"start":{},"active":{},"days":{}}})", rows.empty() ? "" : ",",
                        row.start, row.active, row.days);
  return json_answer("200 OK", fmt::format(R"({{"ok":true,"token":"{}","rows":[{}]}})",
                                           tables::hex_of(*table), rows));
}

ApiResponse post_bell(const ApiRequest& r) {
  auto dev = e_device(r, "指定卡機不在目前設定內，未傳送", "定時鈴目前僅支援 E 系列；未傳送");
  if (auto* a = std::get_if<ApiResponse>(&dev)) return std::move(*a);
  const Device& d = std::get<Device>(dev);
  auto row = number(param(r, "row"), 65535), start = number(param(r, "start"), 65535),
       active = number(param(r, "active"), 65535), days = number(param(r, "days"), 255);
  if (!row || !start || !active || !days) return message(false, "定時鈴欄位無效；未傳送");
  return outcome(r, d, "bell",
                 tables::write_bell_row(d.address, d.node, *row, {*start, *active, *days},
                                        param(r, "token")));
}

ApiResponse get_duty(const ApiRequest& r) {
  auto dev = e_device(r, "指定卡機不在目前設定內", "值班時段目前僅支援 E 系列");
  if (auto* a = std::get_if<ApiResponse>(&dev)) return std::move(*a);
  const Device& d = std::get<Device>(dev);
  const unsigned index = number(param(r, "index"), 255).value_or(0);
  unsigned records = number(param(r, "records"), 255).value_or(0);
  // A missing or out-of-range count means the whole week, which fits only index 0: index 3 without
  // records gives 3 + 7 = 10 and is refused below, while index 3 with records 2 reads days 3 and
  // 4.
  if (records < 1 || records > 7) records = 7;
  if (index >= 7 || index + records > 7)
    return message(false, "index 須 0~6，且 index+records 不超過 7");
  std::string days, token;
  for (unsigned w = index; w < index + records; ++w) {
    auto day = tables::read_duty_day_locked(d.address, d.node, w);
    // One unreadable day ends the request; days already read are not returned in part.
    if (!day) return message(false, fmt::format("讀取週{}失敗：{}", w, day.error().message));
    std::string sections;
    for (std::size_t s = 0; s < 8; ++s) {
      // A day is 40 bytes: eight sections of four time bytes, then eight code bytes from offset
      // 32. Section 2 therefore takes bytes 8 to 11 and code byte 34; a code of 0x21 splits into
      // holiday 2 and workday 1.
      const auto* p = &(*day)[4 * s];
      const std::uint8_t code = (*day)[32 + s];
      sections += fmt::format(
          R"({}{{"sh":{},"sm":{},"eh":{},"em":{},"holiday":{},"workday":{}}})",
          sections.empty() ? "" : ",", p[0], p[1], p[2], p[3], code >> 4, code & 0x0F);
    }
    // Each day carries its own token, and the answer's outer token is these joined in day order.
    // The write route takes a single day's token of 80 characters.
    const std::string t = tables::hex_of(*day);
    token += t;
    days += fmt::format(R"({}{{"weekday":{},"token":"{}","sections":[{}]}})",
                        days.empty() ? "" : ",", w, t, sections);
  }
  return json_answer("200 OK",
                     fmt::format(R"({{"ok":true,"index":{},"records":{},"token":"{}","days":[{}]}})",
                                 index, records, token, days));
}

ApiResponse post_duty(const ApiRequest& r) {
  auto dev = e_device(r, "指定卡機不在目前設定內，未傳送", "值班時段目前僅支援 E 系列；未傳送");
  if (auto* a = std::get_if<ApiResponse>(&dev)) return std::move(*a);
  const Device& d = std::get<Device>(dev);
  auto index = number(param(r, "index"), 6);
  if (!index) return message(false, "星期無效（須 0~6）；未傳送");
  const std::string token = param(r, "token");
  if (token.size() != 80) return message(false, "請先讀取值班時段");
  const std::string text = param(r, "day");
  tables::Bytes day;
  if (text.size() == 80)
    for (std::size_t i = 0; i < 80; i += 2) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
      // A bad pair ends the loop and leaves fewer than 40 bytes, which the size check below turns
      // into a refusal. For "0G" the parser stops after the 0, so end is one short. Text of
      // another length skips the loop and fails the same check with no bytes.
      if (ec != std::errc{} || end != text.data() + i + 2) break;
      day.push_back(static_cast<std::uint8_t>(v));
    }
  if (day.size() != 40) return message(false, "值班時段資料格式錯誤；未傳送");
  return outcome(r, d, "duty", tables::write_duty_day(d.address, d.node, *index, day, token));
}

}  // namespace veko::web
