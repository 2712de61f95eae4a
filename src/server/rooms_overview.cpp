/*
 * Builds the JSON overview of rooms served by active H controllers with the power saver switched
 * on. One query yields a row per room, from which the occupancy, the person and the link state are
 * derived. The rooms are then sorted by the configured layout and counted. The layout, the
 * freshness limit and the newest check time are read first, because every row is judged against
 * the same values. A second entry point returns only the counts, taken from the finished overview.
 */
#include "server/device_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "db/collations.h"
#include "db/settings.h"

namespace veko::server {
namespace {

using nlohmann::json;

// The configured display order of floors and rooms. Empty lists mean that no order is configured,
// not that there are no rooms.
struct Layout {
  std::vector<std::string> floors;
  std::vector<std::string> rooms;
};

// A list of texts, or nothing when the value has another type.
std::optional<std::vector<std::string>> text_list(const json& v) {
  std::vector<std::string> out;
  // A missing or null member is a valid empty list. That differs from the empty optional, which
  // makes parse_layout drop the whole layout.
  if (v.is_null()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A broken layout (wrong types, a member given twice, not JSON) is an empty one.
Layout parse_layout(const std::string& text) {
  bool duplicate = false;
  // The parsed document keeps no trace of a repeated member, so duplicates have to be noticed
  // during parsing. The final false makes bad JSON come back as a discarded value instead of an
  // exception.
  json doc = json::parse(text, [&](int, json::parse_event_t event, json& parsed) {
    // Holds the member names seen so far for each open object, innermost last. A name used in both
    // an outer and an inner object is thus no duplicate, while {"floors":[],"floors":[]} is.
    static thread_local std::vector<std::vector<std::string>> keys;
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty()) {
      const auto k = parsed.get<std::string>();
      if (std::ranges::find(keys.back(), k) != keys.back().end()) duplicate = true;
      keys.back().push_back(k);
    }
    return true;
  }, false);
  if (doc.is_discarded() || duplicate) return {};
  std::optional<std::vector<std::string>> floors, rooms;
  if (doc.is_object()) {
    floors = text_list(doc.contains("floors") ? doc["floors"] : json());
    rooms = text_list(doc.contains("rooms") ? doc["rooms"] : json());
  } else if (doc.is_array() && doc.size() <= 2) {
    // The array form goes by position, floors first and then rooms. [["1F","2F"]] sets a floor
    // order and leaves the room order empty.
    floors = text_list(doc.size() > 0 ? doc[0] : json());
    rooms = text_list(doc.size() > 1 ? doc[1] : json());
  } else {
    return {};
  }
  // One bad list discards both, so a half-read layout never takes effect.
  if (!floors || !rooms) return {};
  return Layout{*floors, *rooms};
}

Layout read_layout(db::Connection& conn) {
  auto v = db::read_setting(conn, "rooms_layout");
  // A failed read and an absent setting both give the empty layout, so the overview still appears,
  // in default order.
  if (!v || !*v) return {};
  return parse_layout(**v);
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // For blank text both positions are npos, so this case must be caught before substr, which would
  // throw.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

struct Room {
  std::string floor, room, key;
  json doc;
};

// Cuts hours and minutes out by position: "YYYY-MM-DD 13:45:10" gives "13:45". Trimming comes
// first because leading spaces would shift the positions, and 16 characters is the least that
// holds 11 + 5.
std::string since_of(const std::optional<std::string>& event_time) {
  if (!event_time) return "";
  const std::string t = trim(*event_time);
  if (t.size() < 16 || (t[10] != 'T' && t[10] != ' ')) return "";
  return t.substr(11, 5);
}

// Picks the newer of two health records and translates its state. The answer is "unknown" when no
// controller was checked recently, when this one has a hold reason, or when neither record is
// inside the window.
std::string link_state(const db::Statement& row, bool fresh, const std::string& cutoff) {
  if (!fresh || !row.is_null(14)) return "unknown";
  const auto h_state = row.opt_text(9), h_at = row.opt_text(10);
  const auto p_state = row.opt_text(12), p_at = row.opt_text(13);
  std::optional<std::string> taken;
  // Times are compared as text, which matches time order only while both sides share one format.
  // With a cutoff of 12:00, a probe at 12:03 and a transport check at 12:04, the transport check
  // wins; on a tie the probe does.
  if (p_at && *p_at >= cutoff && (!h_at || *p_at >= *h_at)) taken = p_state;
  else if (h_at && *h_at >= cutoff) taken = h_state;
  else return "unknown";
  // An empty optional equals neither text, so a record without a state ends as "unknown".
  if (taken == "response") return "online";
  if (taken == "transport_error") return "offline";
  return "unknown";
}

// Turns one row of kRoomsQuery into a sortable room and its JSON. The column numbers follow the
// order of the SELECT list.
Room build_room(const db::Statement& row, bool fresh, const std::string& cutoff) {
  const std::string key = row.text(0), name = row.text(1), door = row.text(2);
  const auto event_name = row.opt_text(5), event_time = row.opt_text(6);
  const auto user_no = row.opt_int64(7);
  // Stays "none" for a room without an event and for an event name that is neither of the two
  // below.
  std::string state = "none";
  if (event_name == "節電器｜啟動") state = "occupied";
  if (event_name == "節電器｜關閉") state = "vacant";
  const std::string link = link_state(row, fresh, cutoff);
  const auto response_at = row.opt_text(11), receipt_at = row.opt_text(15);
  json last_received = nullptr;
  if (response_at && receipt_at) last_received = std::max(*response_at, *receipt_at);
  else if (response_at) last_received = *response_at;
  else if (receipt_at) last_received = *receipt_at;

  Room r;
  r.key = key;
  // The door name is preferred, and a blank one falls back to the controller name.
  r.room = trim(door).empty() ? trim(name) : trim(door);
  r.floor = trim(row.text(3)).empty() ? "未分樓層" : trim(row.text(3));
  const bool occupied = state == "occupied";
  // Person and user number are filled only while the room is occupied, so a vacant room does not
  // show its last occupant. A user number below 1 becomes null.
  r.doc = {{"key", key},
           {"name", name},
           {"node", row.int64(4)},
           {"door_name", door},
           {"room", r.room},
           {"floor", r.floor},
           {"state", state},
           {"person", occupied ? row.text(8) : std::string()},
           {"user_no", occupied && user_no && *user_no >= 1 ? json(*user_no) : json(nullptr)},
           {"since", state == "none" ? std::string() : since_of(event_time)},
           {"event_at", state == "none" || !event_time ? json(nullptr) : json(*event_time)},
           {"link", link},
           {"online", link == "online"},
           {"offline", link == "offline"},
           {"last_received_at", last_received}};
  return r;
}

// Readers fetch columns by number, so a new column belongs at the end. The latest event is the one
// with the highest id, not the latest event_time. The outer joins keep rooms that have no event,
// user or health record.
constexpr const char* kRoomsQuery =
    "SELECT d.device_key, d.name, d.door_name, d.area, d.node,\n"
    "ae.event_name, ae.event_time, ae.user_no,\n"
    "COALESCE(NULLIF(TRIM(u.name),''), NULLIF(TRIM(ae.name_snapshot),''), ''),\n"
    "h.state, h.checked_at, h.last_response_at,\n"
    "p.state, p.checked_at, q.reason,\n"
    "(SELECT MAX(r.last_seen) FROM event_receipts r WHERE r.source_device=d.device_key)\n"
    "FROM configured_devices d\n"
    "LEFT JOIN roveva_events ae ON ae.id = (\n"
    "SELECT id FROM roveva_events\n"
    "WHERE source_device = d.device_key AND func_code = 49\n"
    "ORDER BY id DESC LIMIT 1\n"
    ")\n"
    "LEFT JOIN users u ON u.user_no = ae.user_no AND ae.user_no > 0\n"
    "LEFT JOIN event_transport_health h ON h.source_device = d.device_key\n"
    "LEFT JOIN device_probe_health p ON p.device_key = d.device_key\n"
    "LEFT JOIN queue_holds q ON q.device = d.device_key\n"
    "WHERE d.retired_at IS NULL AND d.power_saver = 1 AND d.model = 'H'";

// Uses the same conditions as the WHERE clause of kRoomsQuery. Change both together, or the counts
// may be withheld while rooms exist.
Result<bool> has_configured_devices(db::Connection& conn) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE retired_at IS NULL AND power_saver=1 AND model='H')");
}

}  // namespace

Result<std::string> devices_overview(db::Connection& conn) {
  // Taken before any query, so if the generation rises during the reads, the result carries the
  // older number and can be recognised as outdated.
  const std::uint64_t seq = device_state_generation();
  const Layout layout = read_layout(conn);
  // SQLite's datetime gives UTC as "YYYY-MM-DD HH:MM:SS", and the stored times are compared with
  // this text directly.
  VEKO_TRY_ASSIGN(auto cutoff, conn.query_value<std::string>("SELECT datetime('now','-5 minutes')"));
  VEKO_TRY_ASSIGN(auto latest, conn.query_value<std::optional<std::string>>(
                                   "SELECT MAX(h.checked_at) FROM event_transport_health h JOIN configured_devices d "
                                   "ON d.device_key=h.source_device WHERE d.retired_at IS NULL"));
  // Judged over all active controllers, not per room. With no recent check anywhere, or no check
  // at all, every link becomes "unknown" instead of keeping an old state.
  const bool fresh = latest && *latest >= cutoff;
  std::vector<Room> rooms;
  VEKO_TRY_ASSIGN(auto st, conn.prepare(kRoomsQuery));
  VEKO_TRY(st.each_row([&](db::Statement& row) { rooms.push_back(build_room(row, fresh, cutoff)); }));

  // The key is part of the comparison, so rooms with equal floor and room names can still be told
  // apart.
  std::ranges::stable_sort(rooms, [&](const Room& a, const Room& b) {
    return db::compare_room_entries({a.floor, a.room, a.key}, {b.floor, b.room, b.key}, layout.floors,
                                    layout.rooms) < 0;
  });
  // Needs an entry for every state build_room can set, because reading a missing one as an int
  // would throw. The three states add up to total, while offline is counted on top: an occupied
  // room can be offline too.
  json counts = {{"total", rooms.size()}, {"occupied", 0}, {"vacant", 0}, {"none", 0}, {"offline", 0}};
  json list = json::array();
  for (auto& r : rooms) {
    counts[r.doc["state"].get<std::string>()] = counts[r.doc["state"].get<std::string>()].get<int>() + 1;
    if (r.doc["offline"].get<bool>()) counts["offline"] = counts["offline"].get<int>() + 1;
    // The move empties r.doc, so both counts must be taken before it.
    list.push_back(std::move(r.doc));
  }
  json doc = {{"ok", true}, {"seq", seq}, {"counts", counts}, {"floors", layout.floors}, {"rooms", list}};
  return doc.dump();
}

// An empty result means that no such room exists or that some step failed; the caller cannot tell
// which. Otherwise it costs a full overview, of which only the counts are returned as JSON text.
std::optional<std::string> overview_devices_if_allowed(db::Connection& conn) {
  auto rooms_exist = has_configured_devices(conn);
  if (!rooms_exist || !*rooms_exist) return std::nullopt;
  auto overview = devices_overview(conn);
  if (!overview) return std::nullopt;
  auto doc = json::parse(*overview, nullptr, false);
  if (doc.is_discarded() || !doc.contains("counts")) return std::nullopt;
  return doc["counts"].dump();
}

}  // namespace veko::server
