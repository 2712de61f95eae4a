/*
 * Saves and serves the floors, room names and display order of the power savers. A save runs in
 * one transaction: an optional single-room change first, then an optional whole layout given as
 * JSON, after which waiting readers are notified and the fresh overview goes back to the client. A
 * read answers at once, or, when given the sequence number the client last saw, waits for a change
 * first. Floor and room texts pass through the same normalizers on both save paths.
 */
#include "web/routes/rooms.h"

#include <charconv>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "db/open.h"
#include "server/device_state.h"
#include "web/http/slots.h"

namespace veko::web {
namespace {

using nlohmann::json;

constexpr std::string_view kBadLayout = "房間排列格式不正確";

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "3樓" is four
// bytes but counts as 2, so the length limits treat Chinese and Latin text alike.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// An empty optional leaves the stored column alone, while an empty string overwrites it with
// nothing.
struct RoomItem {
  std::string key;
  std::optional<std::string> floor, room;
};

struct Payload {
  std::vector<std::string> floors;
  std::vector<RoomItem> rooms;
};

// Parses strictly: a member given twice anywhere is an error, like wrong types
// and text after the value.
std::optional<json> parse_without_duplicates(std::string_view text) {
  // One set of seen names per object still open. The same name in a sibling or nested object is
  // therefore fine, while {"a":1,"a":2} fails its second insert and sets the flag.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.empty() &&
        !open_objects.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    // Returning false would only drop the element and let parsing go on, so the duplicate is
    // remembered and judged after the parse.
    return true;
  };
  json value = json::parse(text, check, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// Two levels of optional keep three cases apart: the outer one is empty for a wrong type, the
// inner one for a member that is absent or null, and otherwise the text is inside.
std::optional<std::optional<std::string>> optional_text(const json& item, const char* name) {
  auto it = item.find(name);
  if (it == item.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

// All or nothing: one element of the wrong type rejects the whole payload. Missing floors or rooms
// just stay empty, and unknown members are ignored.
std::optional<Payload> read_payload(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value || !value->is_object()) return std::nullopt;
  Payload p;
  if (auto f = value->find("floors"); f != value->end()) {
    if (!f->is_array()) return std::nullopt;
    for (const auto& e : *f) {
      if (!e.is_string()) return std::nullopt;
      p.floors.push_back(e.get<std::string>());
    }
  }
  if (auto r = value->find("rooms"); r != value->end()) {
    if (!r->is_array()) return std::nullopt;
    for (const auto& e : *r) {
      if (!e.is_object()) return std::nullopt;
      auto key = e.find("key");
      if (key == e.end() || !key->is_string()) return std::nullopt;
      auto floor = optional_text(e, "floor");
      auto room = optional_text(e, "room");
      if (!floor || !room) return std::nullopt;
      p.rooms.push_back(RoomItem{key->get<std::string>(), *floor, *room});
    }
  }
  return p;
}

// Without a key this succeeds and does nothing, which lets a request carry only a layout.
Result<void> save_single_room(db::Connection& conn, const QueryMap& params) {
  auto key_it = params.find("key");
  const std::string key(trim(key_it == params.end() ? std::string_view() : std::string_view(key_it->second)));
  if (key.empty()) return {};
  // An UPDATE that matches no row is no error in SQLite, so an unknown key has to be caught
  // beforehand.
  VEKO_TRY_ASSIGN(bool exists, conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE device_key=?1 AND retired_at IS NULL AND "
      "power_saver=1 AND model='H')", key));
  if (!exists) return fail("找不到這台節電器");
  // A parameter that is present but blank clears the column; an absent one leaves it as it was.
  if (auto f = params.find("floor"); f != params.end()) {
    VEKO_TRY_ASSIGN(auto floor, normalize_floor(f->second));
    VEKO_TRY(conn.execute("UPDATE configured_devices SET area=?1 WHERE device_key=?2", floor, key));
  }
  if (auto r = params.find("room"); r != params.end()) {
    VEKO_TRY_ASSIGN(auto room, normalize_room(r->second));
    VEKO_TRY(conn.execute("UPDATE configured_devices SET door_name=?1 WHERE device_key=?2", room, key));
  }
  return {};
}

// Relies on the caller's transaction: room updates are written one by one, and a later item may
// still fail validation.
Result<void> save_layout(db::Connection& conn, std::string_view text) {
  auto payload = read_payload(text);
  if (!payload) return fail(std::string(kBadLayout));
  std::vector<std::string> floors;
  for (const auto& f : payload->floors) {
    const std::string name(trim(f));
    if (name.empty()) continue;
    if (char_count(name) > 60) return fail("樓層名稱最多 60 字");
    // The first occurrence fixes the position, so the client's order survives and repeats vanish.
    if (std::find(floors.begin(), floors.end(), name) == floors.end()) floors.push_back(name);
  }
  std::vector<std::string> order;
  for (const auto& item : payload->rooms) {
    const std::string key(trim(item.key));
    if (key.empty()) continue;
    if (item.floor) {
      VEKO_TRY_ASSIGN(auto floor, normalize_floor(*item.floor));
      // Unlike in save_single_room, a key that matches no power saver is no error: nothing is
      // updated, yet the key still enters the order.
      VEKO_TRY(conn.execute("UPDATE configured_devices SET area=?1 WHERE device_key=?2 AND power_saver=1 AND model='H'",
                            floor, key));
    }
    if (item.room) {
      VEKO_TRY_ASSIGN(auto room, normalize_room(*item.room));
      VEKO_TRY(conn.execute(
          "UPDATE configured_devices SET door_name=?1 WHERE device_key=?2 AND power_saver=1 AND model='H'", room, key));
    }
    if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
  }
  // Written member by member so that floors stays first.
  const std::string layout = "{\"floors\":" + json(floors).dump() + ",\"rooms\":" + json(order).dump() + "}";
  // Replaces the whole stored layout, so a payload without rooms stores an empty order. For
  // {"floors":["1F"," 1F "]} the value becomes {"floors":["1F"],"rooms":[]}.
  VEKO_TRY(conn.execute(
      "INSERT INTO app_settings(key,value) VALUES('rooms_layout',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      layout));
  return {};
}

Result<void> save_in_transaction(db::Connection& conn, const QueryMap& params) {
  // Immediate mode takes SQLite's write lock up front, so no other writer can slip in between the
  // existence check and the updates. Any failure below returns before the commit.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(save_single_room(conn, params));
  if (auto l = params.find("layout"); l != params.end() && !trim(l->second).empty()) VEKO_TRY(save_layout(conn, l->second));
  return tx.commit();
}

ApiResponse overview_answer(db::Connection& conn) {
  auto overview = server::devices_overview(conn);
  if (!overview) return json_answer("200 OK", json_message(false, overview.error().message));
  return json_answer("200 OK", std::move(*overview));
}

}  // namespace

Result<std::string> normalize_floor(std::string_view text) {
  const std::string_view t = trim(text);
  if (char_count(t) > 60) return fail("樓層名稱最多 60 字");
  // The label shown for "no floor" is stored as an empty string, so both spellings mean the same
  // in the database.
  if (t == "未分樓層") return std::string();
  return std::string(t);
}

Result<std::string> normalize_room(std::string_view text) {
  const std::string_view t = trim(text);
  if (char_count(t) > 60) return fail("房號最多 60 字");
  return std::string(t);
}

RouteAnswer save_rooms_layout(const ApiRequest& r) {
  if (r.method != "POST" || r.path != "/api/rooms/save") return std::nullopt;
  auto conn = db::open_database(r.database_path);
  if (!conn) return json_answer("200 OK", json_message(false, conn.error().message));
  if (auto saved = save_in_transaction(*conn, parse_query(r.body)); !saved)
    return json_answer("200 OK", json_message(false, saved.error().message));
  // Comes after the commit, so a reader woken by it finds the new rows.
  server::notify_devices_changed();
  auto overview = server::devices_overview(*conn);
  if (!overview) return json_answer("200 OK", json_message(false, overview.error().message));
  // The overview arrives as text and is parsed again only to add the message. The save is already
  // committed if this step fails.
  json body = json::parse(*overview, nullptr, false);
  if (!body.is_object()) return json_answer("200 OK", json_message(false, "資料讀取失敗，請稍後重試"));
  body["msg"] = "房間設定已儲存";
  (void)auth::write_audit(*conn, r.session.id, "rooms_save", "房間設定", "調整樓層、房號或排列順序");
  return json_answer("200 OK", body.dump());
}

ApiResponse read_rooms_layout(const std::string& database_path, std::string_view query,
                              std::optional<db::PooledConnection>& pooled) {
  auto params = parse_query(query);
  std::optional<std::uint64_t> wait_seq;
  if (auto it = params.find("wait_seq"); it != params.end()) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    // The whole value must be an unsigned number that fits 64 bits. "12x", "-1" or an empty value
    // count as no wait_seq and get an immediate answer.
    if (ec == std::errc() && end == it->second.data() + it->second.size() && !it->second.empty()) wait_seq = n;
  }
  if (!wait_seq) return overview_answer(pooled->get());

  // From here on the caller's optional is empty, so the answer after the wait needs a connection
  // of its own.
  pooled.reset();
  bool changed;
  if (connection_slots_in_use() > 31) {
    changed = server::device_state_generation() != *wait_seq;  // no waiting for the last places
  } else {
    changed = server::wait_devices_changed(*wait_seq);
  }
  // The client keeps the data it has and sends the returned seq with its next poll.
  if (!changed) {
    return json_answer("200 OK", json{{"ok", true}, {"seq", server::device_state_generation()}, {"unchanged", true}}.dump());
  }
  auto again = db::checkout_connection(database_path);
  if (!again) return json_answer("200 OK", json_message(false, again.error().message));
  return overview_answer(again->get());
}

}  // namespace veko::web
