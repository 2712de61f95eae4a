/*
 * Turns controller replies into JSON parameter records, which go out live or are stored, listed
 * and deleted as snapshots. controller_param_record is the common entry: it picks the H or the E
 * reader, and both build on the small formatters before them. The live route narrows the active
 * controllers, sets aside those marked offline, lets threads fill result slots that share an index
 * with the targets, and only then writes the found biometric kind to the database. A snapshot runs
 * the same reader for one controller and inserts its text, which the list route later places in
 * its answer unparsed.
 */
#include "web/routes/device_params.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/device_key.h"
#include "core/text_units.h"
#include "db/open.h"
#include "protocol/frame.h"
#include "server/device_params.h"
#include "server/operations.h"
#include "server/registry.h"

namespace veko::web {

// The high half of the tag is the site, the low half the code padded to five digits: 0x00010002
// gives "1:00002".
std::string card_text(std::uint32_t tag) {
  if (tag == 0 || tag == 0xFFFFFFFFu) return "";
  return fmt::format("{}:{:05}", tag >> 16, tag & 0xFFFF);
}

namespace {

// Failures leave with status 200 as well, so a client has to look at the ok flag in the body.
ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

// A GET takes the value from the query string alone, any other method from the body alone. A name
// missing from the query reads as an empty string, so callers test for empty.
std::string param(const ApiRequest& r, std::string_view name) {
  if (r.method == "GET") {
    const QueryMap q = parse_query(r.query);
    auto it = q.find(name);
    return it == q.end() ? std::string() : it->second;
  }
  return request_param(r.body, name);
}

// One unit is a hundredth of a second. The inner division and rounding bring the value to whole
// tenths before it is printed, so 150 gives "1.5" and 26 gives "0.3".
std::string seconds_text(std::uint16_t units) {
  return fmt::format("{:.1f}", std::round(units / 10.0) / 10.0);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string failure_record(std::string_view key, std::uint8_t node, std::string_view msg) {
  return fmt::format(R"({{"device":"{}","node":{},"ok":false,"msg":"{}"}})", json_escape(key), node,
                     json_escape(msg));
}

// "clock":…,"clock_drift":… from one locked clock read.
std::string clock_members(const std::string& address, std::uint8_t node) {
  auto c = server::read_clock_checked(address, node);
  if (!c) return R"("clock":null,"clock_drift":null)";
  auto drift = clock_drift_of(c->year, c->month, c->day, c->hour, c->minute, c->second);
  return fmt::format(R"("clock":"{}","clock_drift":{})", json_escape(server::clock_text(*c)),
                     drift ? std::to_string(*drift) : "null");
}

std::string flags_json(const protocol::DoorFlags& f) {
  // The position of a name is the index of its flag in DoorFlags, so reordering this list would
  // silently relabel the settings.
  static constexpr std::string_view kNames[10] = {
      "antipassback", "entry",      "force_open_alarm", "egress_button", "skip_pin",
      "auto_lock",    "attendance", "inhibit_keypad",   "fp_only",       "egress_beep"};
  std::string out = "{";
  for (std::size_t i = 0; i < 10; ++i)
    out += fmt::format(R"({}"{}":{})", i ? "," : "", kNames[i], bool_text(f[i]));
  return out + "}";
}

std::string options_json(const protocol::DoorOptions& o) {
  return fmt::format(
      R"({{"main":{},"wg":{},"main_close_delay":{},"wg_close_delay":{},"arm_delay":{},"alarm_delay":{},"duress_code":{},"max_error_lock":{}}})",
      flags_json(o.main), flags_json(o.wg), o.close_delay_main, o.close_delay_wg, o.arm_delay,
      o.alarm_delay, o.duress, o.lockout_errors);
}

// The clock is read first and on its own: a clock failure only puts nulls into the record, while a
// failure of the basic parameters turns the whole record into a failure.
std::string h_record(std::string_view key, const std::string& address, std::uint8_t node) {
  const std::string clock = clock_members(address, node);
  auto p = server::read_basic_params_h(address, node);
  if (!p) return failure_record(key, node, p.error().message);
  return fmt::format(
      R"({{"device":"{}","node":{},"ok":true,"family":"H","relay_main":{},"relay_alarm":{},"close_delay":{},"op_mode":{},"edit_password_set":{},{}}})",
      json_escape(key), node, seconds_text(p->main_relay), seconds_text(p->alarm_relay),
      seconds_text(p->close_delay), p->operation_mode, bool_text(p->edit_password != 0), clock);
}

// Only the first read decides whether the record is ok. The later reads are optional, and each one
// that fails leaves its default in place. On a failed first read biometric_out stays untouched,
// which store_biometric takes as nothing found.
std::string e_record(std::string_view key, const std::string& address, std::uint8_t node,
                     std::string* biometric_out) {
  auto opt = server::read_device_params(address, node);
  if (!opt) return failure_record(key, node, opt.error().message);
  const protocol::Bytes& b = opt->block;  // the content, without the source station
  // Offsets past the end read as 0, so a shorter block from a controller still yields a full
  // record instead of an access out of bounds.
  auto content = [&](std::size_t at) -> std::uint8_t { return at < b.size() ? b[at] : 0; };
  // Two-byte values have the high byte first: 0x01 0x2C is 300, which seconds_text prints as
  // "3.0".
  auto content16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(content(at) << 8 | content(at + 1));
  };
  const std::size_t content_len = b.size();
  // Byte 42 names the UART2 module in its low two bits: 0, 1, 2, 3 stand for modes 0, 3, 2, 1.
  static constexpr std::uint8_t kUart2[] = {0, 3, 2, 1};
  // Byte 42 exists only from a length of 43 on. A shorter block gets 4, the value uart2_name
  // reports as undeterminable.
  const std::uint8_t uart2 = content_len < 43 ? 4 : kUart2[content(42) & 3];
  if (biometric_out) *biometric_out = uart2 == 1 ? "fp" : "none";

  // The parameter block holds only the first two relay times, so the others start at 0. A
  // successful read of the relay times replaces all four.
  std::array<std::uint16_t, 4> relays{content16(25), content16(27), 0, 0};
  if (auto rt = server::read_relay_times(address, node)) relays = rt->values;

  bool free_main = false, free_wg = false, black = false;
  if (auto m = read_roveva_mode(address, node)) {
    free_main = (*m)[0] != 0;
    free_wg = (*m)[1] != 0;
    black = (*m)[2] != 0;
  }
  std::string masters = "[null,null,null]";
  if (auto mc = server::read_master_card(address, node)) {
    std::vector<std::string> cards;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& s = (*mc)[i];
      // A master card whose bytes are all 0xFF counts as cleared and becomes null, not a card
      // number.
      const bool cleared = std::all_of(s.begin(), s.end(), [](std::uint8_t x) { return x == 0xFF; });
      // The tag sits in bytes 4 to 7, high byte first. The cast comes before the shift by 24
      // because a byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
      const std::uint32_t tag = static_cast<std::uint32_t>(s[4]) << 24 | s[5] << 16 | s[6] << 8 | s[7];
      cards.push_back(cleared ? std::string("null") : fmt::format("\"{}\"", card_text(tag)));
    }
    masters = fmt::format("[{}]", fmt::join(cards, ","));
  }
  const std::string clock = clock_members(address, node);
  std::string options = "null";
  if (auto o = server::read_options_block(address, node)) options = options_json(o->second);

  // The password is put together only to compare it with zero below; the record carries the result
  // of that test and not the number.
  const std::uint32_t edit_pw = static_cast<std::uint32_t>(content(3)) << 24 | content(4) << 16 |
                                content(5) << 8 | content(6);
  return fmt::format(
      R"({{"device":"{}","node":{},"ok":true,"ctrl_type":{},"main_door":{},"wg_door":{},"relay_main":{},"relay_wg":{},"relay_alarm":{},"relay_lift":{},"roveva_mode":{},"capacity_mode":{},"biometric_mode":"{}","free_main":{},"free_wg":{},"black_uid":{},"antipassback_main":{},"egress_main":{},"edit_password_set":{},"general_password_set":{},"masters":{},{},"options":{}}})",
      json_escape(key), node, content(0), content(1), content(2), seconds_text(relays[0]),
      seconds_text(relays[1]), seconds_text(relays[2]), seconds_text(relays[3]), content(38),
      content_len > 48 ? content(48) : 0, json_escape(uart2_name(uart2)),
      bool_text(free_main), bool_text(free_wg), bool_text(black),
      bool_text((content(31) & 0x80) != 0), bool_text((content(31) & 0x10) != 0),
      bool_text(edit_pw != 0), bool_text(content16(15) != 0), masters, clock, options);
}

struct Target {
  std::string key;
  server::ActiveDevice dev;
  std::string model;
};

// The model is looked up here, on the caller's connection, so the reader threads need no database
// access of their own.
Result<std::vector<Target>> active_targets(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto devices, server::list_active_devices(conn));
  std::vector<Target> out;
  for (auto& d : devices) {
    // Key and model have to be built before the device is moved into the target, since the key
    // comes from its address and node.
    std::string key = device_key(d.address, d.node);
    std::string model = server::device_model(conn, key);
    out.push_back(Target{std::move(key), std::move(d), std::move(model)});
  }
  return out;
}

// This is a best effort: if the query cannot be prepared the set is empty, and every controller is
// then tried as if it were online.
std::set<std::string> offline_device_keys(db::Connection& conn) {
  std::set<std::string> out;
  auto st = conn.prepare(
      "SELECT source_device FROM event_transport_health WHERE state='transport_error'");
  if (!st) return out;
  (void)st->each_row([&](db::Statement& row) { out.insert(row.text(0)); });
  return out;
}

// `found` runs parallel to `targets`. An empty entry means that no kind was determined (an H
// controller, an offline one or a failed read), and the stored value is then kept. Database errors
// are ignored, so they don't spoil the parameter answer.
void store_biometric(const std::string& db_path, const std::vector<Target>& targets,
                     const std::vector<std::string>& found) {
  auto conn = db::open_database(db_path);
  if (!conn) return;
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (!found[i].empty())
      (void)conn->execute("UPDATE configured_devices SET biometric=?1 WHERE device_key=?2",
                          found[i], targets[i].key);
}

}  // namespace

// Takes the mapped mode and not the raw bits of byte 42: raw bits 3 arrive here as mode 1.
std::string_view uart2_name(std::uint8_t mode) {
  switch (mode) {
    case 0: return "Fingerprint 3DO-1500";
    case 1: return "Fingerprint 9000";
    case 2: return "保留的 UART2 模式";
    case 3: return "其他 UART2 功能";
    default: return "無法判定";
  }
}


Result<std::array<std::uint8_t, 5>> read_roveva_mode(const std::string& address, std::uint8_t node) {
  VEKO_TRY_ASSIGN(auto reply, server::read_params_locked(address, node, 0x19));
  auto f = protocol::parse_short_frame(reply);
  // The first data byte is skipped and five are copied, hence at least six. A reply that doesn't
  // parse gets the same message as a short one.
  if (!f || f->data.size() < 6) return fail("存取模式讀回長度不足");
  std::array<std::uint8_t, 5> out{};
  std::copy_n(f->data.begin() + 1, 5, out.begin());
  return out;
}

// Any model other than "H", an empty one included, is read as E. For H, biometric_out is left as
// it was.
std::string controller_param_record(std::string_view key, const std::string& address,
                                    std::uint8_t node, std::string_view model,
                                    std::string* biometric_out) {
  if (model == "H") return h_record(key, address, node);
  return e_record(key, address, node, biometric_out);
}

ApiResponse get_params(const ApiRequest& r) {
  auto targets = active_targets(r.connection);
  if (!targets) return message(false, targets.error().message);
  if (targets->empty()) return message(false, "未設定卡機");
  const std::string device = param(r, "device");
  if (!device.empty()) {
    // Filtering the active list, not looking the key up directly, is what makes a disabled
    // controller come out as not found.
    std::erase_if(*targets, [&](const Target& t) { return t.key != device; });
    if (targets->empty()) return message(false, "找不到這台卡機（已停用的卡機不讀取參數）");
  }
  const auto offline = offline_device_keys(r.connection);
  // Both vectors get their full size before a thread starts. Each thread then writes only its own
  // index and nothing reallocates, so no lock is needed.
  std::vector<std::string> records(targets->size(), "null");
  std::vector<std::string> biometric(targets->size());
  {
    // The jthreads join when this vector is destroyed at the end of the block. The block must
    // therefore close before the results are used, and what the threads refer to must be declared
    // outside it.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < targets->size(); ++i) {
      const Target& t = (*targets)[i];
      if (offline.contains(t.key)) {
        records[i] = failure_record(t.key, t.dev.node, "卡機離線，未讀取參數");
        continue;
      }
      // `i` is copied because the loop goes on changing it; `t` refers to an element of the
      // targets, which outlive the threads.
      threads.emplace_back([&, i] {
        // An exception leaving a thread function would end the whole process. Caught here, it
        // costs only this controller's entry, which becomes null.
        try {
          records[i] = controller_param_record(t.key, t.dev.address, t.dev.node, t.model,
                                               &biometric[i]);
        } catch (...) {
          records[i] = "null";
        }
      });
    }
  }
  store_biometric(r.database_path, *targets, biometric);
  std::string body = R"({"ok":true,"controllers":[)";
  for (std::size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  body += "]}";
  return json_answer("200 OK", std::move(body));
}

ApiResponse list_param_snapshots(const ApiRequest& r) {
  auto st = r.connection.prepare(
      "SELECT id,device_name,model,name,taken_at,data FROM param_snapshots ORDER BY id DESC LIMIT "
      "20");
  if (!st) return message(false, st.error().message);
  std::string rows;
  auto done = st->each_row([&](db::Statement& row) {
    // The stored data goes in unescaped because it is already a JSON object; the other texts are
    // quoted and need escaping.
    rows += fmt::format(
        R"({}{{"id":{},"device_name":"{}","model":"{}","name":"{}","taken_at":"{}","data":{}}})",
        rows.empty() ? "" : ",", row.int64(0), json_escape(row.text(1)), json_escape(row.text(2)),
        json_escape(row.text(3)), json_escape(row.text(4)), row.text(5));
  });
  if (!done) return message(false, done.error().message);
  return json_answer("200 OK", fmt::format(R"({{"ok":true,"snapshots":[{}]}})", rows));
}

ApiResponse save_param_snapshot(const ApiRequest& r) {
  const std::string device = param(r, "device");
  auto targets = active_targets(r.connection);
  if (!targets) return message(false, targets.error().message);
  auto it = std::find_if(targets->begin(), targets->end(),
                         [&](const Target& t) { return t.key == device; });
  if (device.empty() || it == targets->end()) return message(false, "請選擇使用中的卡機");
  std::string name(trim_space(param(r, "name")));
  // A name may have up to 60 characters, counted as characters and not bytes. A longer or blank
  // one is replaced by the default, not cut.
  if (name.empty() || utf8_chars(name) >= 61) name = "參數快照";
  const std::string record = controller_param_record(it->key, it->dev.address, it->dev.node, it->model);
  // Failure comes back as an ordinary record with "ok":false, so the text itself is searched for
  // success before anything is stored.
  if (record.find("\"ok\":true") == std::string::npos)
    return message(false, "無法讀取卡機參數，未存檔");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  // These values stand when the controller has no configured row; an empty stored name also leaves
  // the key as the name.
  std::string device_name = it->key, model = "E";
  {
    auto st = conn->prepare("SELECT name,model FROM configured_devices WHERE device_key=?1");
    if (!st) return message(false, st.error().message);
    st->bind_all(it->key);
    auto row = st->step();
    if (!row) return message(false, row.error().message);
    if (*row) {
      if (!st->text(0).empty()) device_name = st->text(0);
      model = st->text(1) == "H" ? "H" : "E";
    }
  }
  auto ins = conn->execute(
      "INSERT INTO param_snapshots(device_key,device_name,model,name,data) VALUES(?1,?2,?3,?4,?5)",
      it->key, device_name, model, name, record);
  if (!ins) return message(false, ins.error().message);
  return message(true, fmt::format("已讀回「{}」目前參數並存為快照：{}", device_name, name));
}

ApiResponse delete_param_snapshot(const ApiRequest& r) {
  const std::string id_text = param(r, "id");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  // The whole text has to be a number that fits: "12a", " 12" and an overflowing value are refused
  // before the database is opened.
  if (id_text.empty() || ec != std::errc{} || end != id_text.data() + id_text.size())
    return message(false, "快照編號無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto n = conn->execute("DELETE FROM param_snapshots WHERE id=?1", id);
  if (!n) return message(false, n.error().message);
  // The number of deleted rows tells a real deletion from an id that doesn't exist.
  return *n == 1 ? message(true, "已刪除快照") : message(false, "找不到該快照");
}

}  // namespace veko::web
