/*
 * Reads, validates and rewrites the table of punch locations, and keeps the data that depends on
 * it in step. A save turns each element sent into a Candidate before the first write, then
 * updates, inserts and deletes rows, and after that prunes the groups' location lists and rebuilds
 * the legacy settings from a fresh load. The order matters: pruning needs the final ids, and the
 * mirror needs the rows in their stored order. Stored text is read leniently, while input from the
 * page is refused with a message that names the location.
 */
#include "attendance_groups/punch_locations.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "attendance_groups/resolution.h"
#include "attendance_ip/networks.h"
#include "attendance_groups/store.h"
#include "clock/datetime.h"
#include "core/text_units.h"
#include "db/person_link.h"
#include "db/settings.h"

namespace veko::attendance_groups {
namespace {

// location_from_row reads these columns by position, 0 to 11, so a column added or moved here must
// be changed there too. The ordering also decides which location counts as the first one in
// legacy_mode and mirror_legacy_settings.
constexpr std::string_view kColumns =
    "SELECT id,name,mode,gps_lat,gps_lng,gps_radius_m,ip_rules_json,devices_json,enabled,archived_at,sort_order,"
    "follow_host_net FROM attendance_locations ORDER BY sort_order ASC, id ASC";

// Accepts two stored shapes: an object with label, cidr and an optional enabled that defaults to
// true, or a three-element array in the order label, cidr, enabled. Anything else gives none,
// which makes read_ip_rule_items discard the whole list.
std::optional<IpRuleItem> rule_from_json(const nlohmann::json& v) {
  if (v.is_object()) {
    auto l = v.find("label");
    auto c = v.find("cidr");
    if (l == v.end() || c == v.end() || !l->is_string() || !c->is_string()) return std::nullopt;
    auto e = v.find("enabled");
    if (e != v.end() && !e->is_boolean()) return std::nullopt;
    return IpRuleItem{l->get<std::string>(), c->get<std::string>(), e == v.end() || e->get<bool>()};
  }
  if (v.is_array() && v.size() == 3 && v[0].is_string() && v[1].is_string() && v[2].is_boolean())
    return IpRuleItem{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<bool>()};
  return std::nullopt;
}

// Parsing runs with exceptions off, so broken text gives a discarded value that is not an array
// and the result is empty. Elements that are not strings are skipped one by one, unlike rules,
// where one bad entry empties the list.
std::vector<std::string> read_device_texts(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

PunchLocation location_from_row(const db::Statement& r) {
  PunchLocation l;
  l.id = r.int64(0);
  l.name = r.text(1);
  l.mode = db::parse_location_mode(r.text(2)).value_or("ip_or_gps");
  // NULL leaves the coordinate unset, which keeps a missing value apart from a real 0.0.
  if (!r.is_null(3)) l.gps_lat = r.real(3);
  if (!r.is_null(4)) l.gps_lng = r.real(4);
  l.gps_radius_m = r.int64(5);
  l.ip_rules = read_ip_rule_items(r.text(6));
  l.devices = read_device_texts(r.text(7));
  l.enabled = r.int64(8) != 0;
  l.archived_at = r.opt_text(9);
  l.sort_order = r.int64(10);
  l.follow_host_net = r.int64(11) != 0;
  return l;
}

// Keeps six decimals, rounding halves away from zero: 25.03396449 becomes 25033964.49, then
// 25033964, then 25.033964.
double round6(double v) { return std::round(v * 1'000'000.0) / 1'000'000.0; }

// A plain number as the message shows it: -90, 90, 180.
std::string plain_number(double v) { return fmt::format("{}", v); }

// A missing key and a value that is not a string both give empty text, so callers handle them the
// same way as a blank field.
std::string trimmed_text(const OrderedJson& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(trim_space(it->get_ref<const std::string&>()));
}

bool bool_or(const OrderedJson& obj, std::string_view key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Falls back to 200 for a missing, negative, fractional or unreadable radius instead of refusing
// it. Zero is kept, because it has its own meaning for a gps location. The upper limit is enforced
// by validate_location, not here.
std::int64_t radius_of(const OrderedJson& obj) {
  auto it = obj.find("gps_radius_m");
  if (it == obj.end()) return 200;
  // The cap keeps the cast from turning a huge unsigned number negative, and it is still far above
  // 50,000, so such a value is refused later and not stored.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1'000'000'000));
  if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 ? it->get<std::int64_t>() : 200;
  if (it->is_string()) {
    const std::string_view t = trim_space(it->get_ref<const std::string&>());
    // Twelve digits at most keeps std::stoll from overflowing and throwing. A sign or a decimal
    // point also ends here, so "-5" and "1.5" both give 200, while "0150" gives 150.
    if (t.empty() || t.size() > 12 || t.find_first_not_of("0123456789") != std::string_view::npos) return 200;
    return std::stoll(std::string(t));
  }
  return 200;
}

struct Candidate {
  PunchLocation loc;
  std::optional<std::int64_t> id;  // an id sent by the page
};

// Returns the rules in the form they will be stored in, or the first refusal with the rule's
// number counted from 1. A missing or non-array ip_rules is an empty list; whether the location
// may go without rules is decided by check_usable. The widened counter is shared by the whole
// save, so it is added to and not reset.
Result<std::vector<IpRuleItem>> validate_rules(const OrderedJson& obj, const std::string& name, std::size_t& widened) {
  std::vector<IpRuleItem> out;
  auto it = obj.find("ip_rules");
  if (it == obj.end() || !it->is_array()) return out;
  if (it->size() > 50) return fail(fmt::format("「{}」：每個地點最多 {} 條網路規則", name, 50));
  std::size_t n = 0;
  for (const auto& e : *it) {
    ++n;
    // An entry that is not an object is treated as an empty one, so it is refused for its missing
    // label under its own number.
    const OrderedJson entry = e.is_object() ? e : OrderedJson::object();
    const std::string label = trimmed_text(entry, "label");
    if (label.empty()) return fail(fmt::format("「{}」第 {} 條網路：請填名稱（例如：辦公室 Wi-Fi）", name, n));
    if (utf8_chars(label) > 40) return fail(fmt::format("「{}」第 {} 條網路：名稱最多 40 個字", name, n));
    const std::string cidr_text = trimmed_text(entry, "cidr");
    auto net = attendance_ip::validate_ip_rule_cidr(cidr_text);
    if (!net) return fail(fmt::format("「{}」第 {} 條網路：{}", name, n, net.error().message));
    std::string stored = net->text;
    if (net->network.v6) {
      // A bare IPv6 address is stored as its /64 network with the low 64 bits cleared, and counted
      // as widened. With an explicit /128 it stays a single host. Other prefixes and IPv4 keep the
      // text returned by the validator.
      if (cidr_text.find('/') == std::string::npos) {
        stored = attendance_ip::address_text(attendance_ip::mask_to_prefix(net->network, 64)) + "/64";
        ++widened;
      } else if (net->prefix == 128) {
        stored = attendance_ip::address_text(net->network) + "/128";
      }
    }
    // Duplicates are compared on the stored text, after widening, so two bare IPv6 addresses from
    // the same /64 collide. Disabled rules count as well.
    if (std::any_of(out.begin(), out.end(), [&](const IpRuleItem& r) { return r.cidr == stored; }))
      return fail(fmt::format("「{}」第 {} 條網路：網段 {} 重複", name, n, stored));
    const bool enabled = bool_or(entry, "enabled", true);
    // The prefix check applies to enabled rules only. A disabled rule that would fail it can be
    // kept, and is checked once a save sends it as enabled.
    if (enabled) {
      auto w = attendance_ip::check_public_prefix_width(net->network, net->prefix, cidr_text);
      if (!w) return fail(fmt::format("「{}」第 {} 條網路：{}", name, n, w.error().message));
    }
    out.push_back({label, stored, enabled});
  }
  return out;
}

// Refuses an active location that could accept no punch. Disabled or archived ones pass, so an
// unfinished location can be stored. A gps location with radius 0 needs no coordinates, but for
// ip_or_gps radius 0 means there is no fence: with coordinates, radius 0, no enabled rule and no
// follow_host_net it is refused.
Result<void> check_usable(const PunchLocation& l) {
  if (!l.active()) return {};
  const bool any_rule = std::any_of(l.ip_rules.begin(), l.ip_rules.end(), [](const IpRuleItem& r) { return r.enabled; });
  // Testing the latitude alone is enough, because validate_location has already refused a location
  // with just one of the two coordinates.
  if (l.mode == "gps" && !l.gps_lat && l.gps_radius_m >= 1)
    return fail(fmt::format("「{}」已設定 GPS 範圍 {} 公尺，請填寫緯度與經度", l.name, l.gps_radius_m));
  if (l.mode == "ip" && !any_rule && !l.follow_host_net)
    return fail(fmt::format("「{}」僅限指定網路打卡，請至少新增一條啟用的網路（IP / CIDR）", l.name));
  if (l.mode == "ip_or_gps" && (!l.gps_lat || l.gps_radius_m == 0) && !any_rule && !l.follow_host_net)
    return fail(fmt::format("「{}」需至少設定有效的 GPS 圍欄或一條啟用網路", l.name));
  return {};
}

// Builds one location from the page's object; n is its position counted from 1, used in messages
// until a name is known. live_names is carried across the whole list to find duplicate names. An
// element that is not an object becomes an empty one and is refused for its missing name.
Result<Candidate> validate_location(const OrderedJson& raw, std::size_t n, std::set<std::string>& live_names,
                                    std::size_t& widened) {
  const OrderedJson obj = raw.is_object() ? raw : OrderedJson::object();
  const std::string position = fmt::format("第 {} 個地點", n);
  Candidate c;
  PunchLocation& l = c.loc;
  l.name = trimmed_text(obj, "name");
  if (l.name.empty()) return fail(fmt::format("{}：請填地點名稱", position));
  if (utf8_chars(l.name) > 40) return fail(fmt::format("{}：名稱最多 40 個字", position));
  if (const std::string archived = trimmed_text(obj, "archived_at"); !archived.empty()) l.archived_at = archived;
  // An archived location does not reserve its name, so a live one may reuse it. A disabled but
  // unarchived location still does.
  if (!l.archived_at && !live_names.insert(l.name).second) return fail(fmt::format("地點名稱「{}」重複", l.name));
  // A missing mode, or one that is not text, keeps the struct's default of ip_or_gps; only unknown
  // text is refused.
  if (auto m = obj.find("mode"); m != obj.end() && m->is_string()) {
    auto mode = db::parse_location_mode(m->get_ref<const std::string&>());
    if (!mode) return fail(fmt::format("{}：驗證方式無效", position));
    l.mode = *mode;
  }
  VEKO_TRY_ASSIGN(l.gps_lat, validate_coordinates(obj, "gps_lat", position, -90, 90));
  VEKO_TRY_ASSIGN(l.gps_lng, validate_coordinates(obj, "gps_lng", position, -180, 180));
  if (l.gps_lat.has_value() != l.gps_lng.has_value()) return fail(fmt::format("「{}」：請同時填寫緯度與經度", l.name));
  l.gps_radius_m = radius_of(obj);
  if (l.gps_radius_m > 50'000) return fail(fmt::format("「{}」：GPS 允許半徑需介於 0 至 50,000 公尺", l.name));
  VEKO_TRY_ASSIGN(l.ip_rules, validate_rules(obj, l.name, widened));
  // Keys are trimmed, and blanks, repeats and non-strings are dropped without a refusal. The first
  // occurrence sets the order: "A", " A ", "B" gives A, B.
  if (auto d = obj.find("devices"); d != obj.end() && d->is_array()) {
    for (const auto& e : *d) {
      if (!e.is_string()) continue;
      std::string key(trim_space(e.get_ref<const std::string&>()));
      if (!key.empty() && std::find(l.devices.begin(), l.devices.end(), key) == l.devices.end())
        l.devices.push_back(std::move(key));
    }
  }
  l.enabled = bool_or(obj, "enabled", true);
  l.follow_host_net = bool_or(obj, "follow_host_net", false);
  // Must stay after the fields above are filled in, since it judges mode, coordinates, radius,
  // rules, follow_host_net and the active state together.
  VEKO_TRY(check_usable(l));
  // An id that is not an integer of at least 1 is ignored, and the location is then saved as a new
  // row.
  if (auto id = obj.find("id"); id != obj.end() && id->is_number_integer() && id->get<std::int64_t>() >= 1)
    c.id = id->get<std::int64_t>();
  return c;
}

std::string devices_json(const std::vector<std::string>& devices) { return dump_compact(OrderedJson(devices)); }

// Returns the id of the row written. An update relies on l.id being set by the caller, while an
// insert ignores it and returns the id SQLite assigned. SQLite's 'now' is UTC, so updated_at is
// shifted to UTC+8.
Result<std::int64_t> write_location(db::Connection& conn, const PunchLocation& l, bool update) {
  const std::string rules = db::ip_rule_items_to_json(l.ip_rules);
  if (update) {
    VEKO_TRY(conn.execute(
        "UPDATE attendance_locations SET name=?1,mode=?2,gps_lat=?3,gps_lng=?4,gps_radius_m=?5,ip_rules_json=?6,"
        "devices_json=?7,enabled=?8,archived_at=?9,sort_order=?10,follow_host_net=?11,"
        "updated_at=datetime('now','+8 hours') WHERE id=?12",
        l.name, l.mode, l.gps_lat, l.gps_lng, l.gps_radius_m, rules, devices_json(l.devices), l.enabled, l.archived_at,
        l.sort_order, l.follow_host_net, l.id));
    return l.id;
  }
  VEKO_TRY(conn.execute(
      "INSERT INTO attendance_locations(name,mode,gps_lat,gps_lng,gps_radius_m,ip_rules_json,devices_json,enabled,"
      "archived_at,sort_order,follow_host_net) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      l.name, l.mode, l.gps_lat, l.gps_lng, l.gps_radius_m, rules, devices_json(l.devices), l.enabled, l.archived_at,
      l.sort_order, l.follow_host_net));
  return conn.last_insert_rowid();
}

// A list left with no id keeps its ids, so the group is not opened to every location.
bool prune_ids(std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& existing) {
  auto kept = filter_location_ids(ids, existing);
  // False means nothing to write, either because no id was dropped or because none would be left.
  // With 1 and 3 existing, the list 1, 2, 3 becomes 1, 3 and returns true, while a list of just 2
  // stays as it is and returns false.
  if (kept.empty() || kept.size() == ids.size()) return false;
  ids = std::move(kept);
  return true;
}

// Removes the ids of deleted locations from the groups. existing must hold the ids left after the
// save, or groups would lose locations that still exist.
Result<void> prune_group_locations(db::Connection& conn, const std::vector<std::int64_t>& existing) {
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> rows;
  {
    // The rows are collected first and the statement ends with this block, so the table is not
    // being read while the updates below change it.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,location_ids_json FROM attendance_groups ORDER BY id"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { rows.emplace_back(r.int64(0), parse_id_list_text(r.text(1))); }));
  }
  bool any = false;
  for (auto& [id, ids] : rows) {
    if (!prune_ids(ids, existing)) continue;
    VEKO_TRY(conn.execute(
        "UPDATE attendance_groups SET location_ids_json=?1, updated_at=datetime('now','+8 hours') WHERE id=?2",
        dump_compact(OrderedJson(ids)), id));
    any = true;
  }
  // The history is touched only when at least one group changed. The callback applies the same
  // prune rule as the loop above, so a list that would become empty is kept there too.
  if (!any) return {};
  return carry_group_history(conn, today_text(), [&](GroupList& list) {
    for (auto& g : list) prune_ids(g.location_ids, existing);
  });
}

// Reduces the list to the single old mode. No rows gives gps, and no active rows gives the first
// row's mode. Otherwise it is ip when no active location can use GPS, gps when all are gps, and
// ip_or_gps for a mix, such as one gps and one ip location.
std::string legacy_mode(const std::vector<PunchLocation>& all, const std::vector<PunchLocation>& active) {
  if (all.empty()) return "gps";
  if (active.empty()) return all.front().mode;
  if (std::none_of(active.begin(), active.end(), location_gps_usable)) return "ip";
  if (std::all_of(active.begin(), active.end(), [](const PunchLocation& l) { return l.mode == "gps"; })) return "gps";
  return "ip_or_gps";
}

// Expects all in display order, because the first matching active location supplies the
// single-place values.
Result<void> mirror_legacy_settings(db::Connection& conn, const std::vector<PunchLocation>& all) {
  std::vector<PunchLocation> active;
  for (const auto& l : all)
    if (l.active()) active.push_back(l);
  VEKO_TRY(db::write_setting(conn, "attendance_mobile_punch_mode", legacy_mode(all, active)));
  // The mode is not looked at here, so an ip location with coordinates can also be the source.
  auto placed = std::find_if(active.begin(), active.end(), [](const PunchLocation& l) { return l.gps_lat && l.gps_lng; });
  if (placed != active.end()) {
    VEKO_TRY(db::write_setting(conn, "attendance_gps_lat", fmt::format("{}", *placed->gps_lat)));
    VEKO_TRY(db::write_setting(conn, "attendance_gps_lng", fmt::format("{}", *placed->gps_lng)));
  }
  // The radius comes from the same location as the coordinates when there is one, so the fence
  // stays consistent. Without a placed location the first active one supplies it, and the
  // coordinate settings keep their earlier values.
  if (!active.empty()) {
    const auto& source = placed != active.end() ? *placed : active.front();
    VEKO_TRY(db::write_setting(conn, "attendance_gps_radius_m", std::to_string(source.gps_radius_m)));
  }
  // The legacy table is rebuilt from nothing on each save. Locations in gps mode add no rules,
  // matching location_network_usable.
  VEKO_TRY(conn.execute("DELETE FROM attendance_ip_rules"));
  std::set<std::string> inserted;
  for (const auto& l : active) {
    if (l.mode == "gps") continue;
    for (const auto& r : l.ip_rules) {
      // A network listed at several locations is inserted once, with the label of the first.
      if (!inserted.insert(r.cidr).second) continue;
      VEKO_TRY(conn.execute("INSERT INTO attendance_ip_rules(label,cidr,enabled) VALUES(?1,?2,?3)", r.label, r.cidr,
                            r.enabled));
    }
  }
  return {};
}

}  // namespace

// An open place, gps mode with radius 0, is usable without coordinates. Any other gps location
// needs both coordinates, and ip_or_gps also needs a radius of at least 1.
bool location_gps_usable(const PunchLocation& l) {
  if (l.open_gps_place()) return true;
  if (l.mode == "gps") return l.gps_lat && l.gps_lng;
  return l.mode == "ip_or_gps" && l.gps_radius_m >= 1 && l.gps_lat && l.gps_lng;
}

// Rules stored on a gps location are ignored. For the other modes, follow_host_net is enough
// without any rule.
bool location_network_usable(const PunchLocation& l) {
  if (l.mode == "gps") return false;
  return l.follow_host_net ||
         std::any_of(l.ip_rules.begin(), l.ip_rules.end(), [](const IpRuleItem& r) { return r.enabled; });
}

std::vector<IpRuleItem> read_ip_rule_items(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  std::vector<IpRuleItem> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    auto item = rule_from_json(e);
    // Returning here also drops the rules already collected, so a caller does not get a partial
    // list.
    if (!item) return {};
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::vector<PunchLocation>> load_punch_locations(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(kColumns));
  std::vector<PunchLocation> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back(location_from_row(r)); }));
  return out;
}

Result<std::vector<PunchLocation>> load_active_punch_locations(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto all, load_punch_locations(conn));
  std::erase_if(all, [](const PunchLocation& l) { return !l.active(); });
  return all;
}

// Uses the keys that validate_location reads, so the page can send the object back. Unset
// coordinates and archived_at become null, which the save reads as unset. sort_order is for
// information only, since a save replaces it with the list position.
OrderedJson punch_location_json(const PunchLocation& l) {
  OrderedJson rules = OrderedJson::array();
  for (const auto& r : l.ip_rules) rules.push_back({{"label", r.label}, {"cidr", r.cidr}, {"enabled", r.enabled}});
  OrderedJson out;
  out["id"] = l.id;
  out["name"] = l.name;
  out["mode"] = l.mode;
  out["gps_lat"] = l.gps_lat ? OrderedJson(*l.gps_lat) : OrderedJson(nullptr);
  out["gps_lng"] = l.gps_lng ? OrderedJson(*l.gps_lng) : OrderedJson(nullptr);
  out["gps_radius_m"] = l.gps_radius_m;
  out["ip_rules"] = std::move(rules);
  out["devices"] = l.devices;
  out["follow_host_net"] = l.follow_host_net;
  out["enabled"] = l.enabled;
  out["archived_at"] = l.archived_at ? OrderedJson(*l.archived_at) : OrderedJson(nullptr);
  out["sort_order"] = l.sort_order;
  return out;
}

Result<std::string> mobile_punch_mode_setting(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, db::read_setting(conn, "attendance_mobile_punch_mode"));
  if (!v) return std::string("gps");
  return db::parse_location_mode(*v).value_or("gps");
}

bool load_customized_locations_flag(db::Connection& conn) {
  // Tests three things in turn: that the read worked, that the setting exists, and that it is "1".
  // A failed read therefore counts as not customized.
  auto v = db::read_setting(conn, "attendance_locations_customized_v1");
  return v && *v && **v == "1";
}

Result<bool> punch_locations_exist(db::Connection& conn) {
  // The flag is tested before the table because a saved empty list sets it too, so this stays true
  // after all locations were removed.
  if (load_customized_locations_flag(conn)) return true;
  VEKO_TRY_ASSIGN(auto any, conn.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM attendance_locations)"));
  return any != 0;
}

// Takes a JSON number or text that is a number as a whole. Absent, null and blank values give none
// and are not errors; the caller checks that latitude and longitude come as a pair.
Result<std::optional<double>> validate_coordinates(const OrderedJson& location, std::string_view key,
                                                   std::string_view position_label, double min, double max) {
  auto it = location.find(key);
  if (it == location.end() || it->is_null()) return std::optional<double>{};
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const std::string t(trim_space(it->get_ref<const std::string&>()));
    if (t.empty()) return std::optional<double>{};
    char* end = nullptr;
    v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end pointer must reach the end of
    // the text. "25.03N" stops at the N and is refused.
    if (end != t.c_str() + t.size()) return fail(fmt::format("{}：座標格式無效", position_label));
  } else {
    return fail(fmt::format("{}：座標格式無效", position_label));
  }
  // strtod also accepts "inf" and "nan", and NaN passes both range comparisons, so the finiteness
  // test is needed. The range is checked before rounding.
  if (!std::isfinite(v) || v < min || v > max)
    return fail(fmt::format("{}：座標超出有效範圍（{} 至 {}）", position_label, plain_number(min), plain_number(max)));
  return std::optional<double>(round6(v));
}

// Replaces the whole table: a stored location missing from the list is deleted, so callers must
// send the full list, not just changes.
Result<LocationSaveResult> save_punch_locations(db::Connection& conn, const OrderedJson& locations) {
  if (locations.size() > 30) return fail(fmt::format("最多設定 {} 個打卡地點", 30));
  std::vector<Candidate> list;
  std::set<std::string> live_names;
  LocationSaveResult result;
  std::size_t n = 0;
  for (const auto& raw : locations) {
    VEKO_TRY_ASSIGN(auto c, validate_location(raw, ++n, live_names, result.widened));
    list.push_back(std::move(c));
  }
  std::set<std::int64_t> stored;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id FROM attendance_locations"));
    VEKO_TRY(st.each_row([&](db::Statement& r) { stored.insert(r.int64(0)); }));
  }
  std::set<std::int64_t> written;
  for (std::size_t i = 0; i < list.size(); ++i) {
    PunchLocation& l = list[i].loc;
    l.sort_order = static_cast<std::int64_t>(i);
    // Updates only a stored id that no earlier entry has claimed; otherwise the entry is inserted.
    // With rows 1 and 2 stored and ids 2, 2, 9 sent, row 2 is updated, two new rows are added and
    // row 1 is deleted below.
    const bool update = list[i].id && stored.contains(*list[i].id) && !written.contains(*list[i].id);
    if (update) l.id = *list[i].id;
    VEKO_TRY_ASSIGN(l.id, write_location(conn, l, update));
    written.insert(l.id);
  }
  // Deleting after the inserts means a new row cannot receive the id of a row removed here, which
  // groups may still list until the prune below.
  for (std::int64_t id : stored)
    if (!written.contains(id)) VEKO_TRY(conn.execute("DELETE FROM attendance_locations WHERE id=?1", id));
  VEKO_TRY(db::write_setting(conn, "attendance_locations_customized_v1", "1"));
  VEKO_TRY(db::write_setting(conn, "attendance_locations_migrated_v1", "1"));
  // At this point written holds exactly the ids in the table, as the prune requires.
  VEKO_TRY(prune_group_locations(conn, std::vector<std::int64_t>(written.begin(), written.end())));
  VEKO_TRY_ASSIGN(auto reloaded, load_punch_locations(conn));
  VEKO_TRY(mirror_legacy_settings(conn, reloaded));
  result.stored = reloaded.size();
  return result;
}

// Keeps the order and any repeats of ids, so prune_ids can compare sizes to tell whether something
// was dropped.
std::vector<std::int64_t> filter_location_ids(const std::vector<std::int64_t>& ids,
                                              const std::vector<std::int64_t>& existing) {
  std::vector<std::int64_t> out;
  for (std::int64_t id : ids)
    if (std::find(existing.begin(), existing.end(), id) != existing.end()) out.push_back(id);
  return out;
}

// Goes from user number to person and from person to today's group. A missing step gives an empty
// optional, while a failed lookup is returned as an error.
Result<std::optional<PunchGroupFacts>> person_punch_group(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(auto person, db::person_id_for_user_no(conn, user_no));
  if (!person) return std::optional<PunchGroupFacts>{};
  VEKO_TRY_ASSIGN(auto group, attendance_group_for_person(conn, *person, today_text()));
  if (!group) return std::optional<PunchGroupFacts>{};
  return std::optional<PunchGroupFacts>(PunchGroupFacts{group->name, group->punch_mobile, group->location_ids});
}

}  // namespace veko::attendance_groups
