/*
 * Keeps the lift cars, their floors and the floors each person may use, and turns them into what a
 * lift controller and the exported text file need. A person's floors are stored as one comma
 * separated list of names; a car's floors map those names to relays, and the mask for a controller
 * is worked out from the two. Saving a car therefore also rewrites people's lists when a wired
 * floor gets another name. The masks recorded as applied are read back later, so that positions
 * whose person is gone come out as 0.
 */
#include "lift.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/text_units.h"
#include "event/apply_config.h"
#include "protocol/big5.h"

namespace veko::lift {
namespace {

// Calls `f` with each comma separated piece, trimmed and in order. Empty pieces are passed on too:
// "1F,,3F" gives three calls and an empty text gives one, so a caller that minds must test for
// them. A callback that keeps a piece has to copy it, as pieces() does.
template <class F>
void each_piece(std::string_view text, F&& f) {
  while (true) {
    auto at = text.find(',');
    f(trim_space(text.substr(0, at)));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  each_piece(text, [&](std::string_view p) {
    if (!p.empty()) out.emplace_back(p);
  });
  return out;
}

// Names of `order` present in `names`, in that order, each once.
std::string in_global_order(const std::vector<std::string>& order,
                            const std::vector<std::string>& names) {
  std::string out;
  // Walking `order` and not `names` is what sorts the result and removes repeats. A name missing
  // from `order` falls away without an error: with order 1F, 2F, 3F the names 3F, 9F, 1F give
  // "1F,3F".
  for (const auto& n : order) {
    if (std::find(names.begin(), names.end(), n) == names.end()) continue;
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// A car or person may use a lift controller when access is on and the group is
// the built-in one or opens some door of that controller.
bool rides(std::int64_t mode, std::string_view builtin, std::optional<std::int64_t> door_bits) {
  // Mode 0 shuts a person out even in the built-in group. `door_bits` is empty when the group has
  // no row for this controller, which counts as no door.
  return mode != 0 && (builtin == "all" || (door_bits && *door_bits != 0));
}

// Negative numbers, fractions and other types give nothing. A value above the signed range is held
// at INT64_MAX, so it can't turn negative and slip past the callers' upper limits.
std::optional<std::int64_t> json_unsigned(const OrderedJson& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(
      v.get<std::uint64_t>(), static_cast<std::uint64_t>(INT64_MAX)));
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::int64_t>();
  return std::nullopt;
}

// Appends the car's floors in their saved order.
Result<void> load_floors(db::Connection& conn, LiftCar& car) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT name,relay FROM lift_floors WHERE car_id=?1 ORDER BY seq"));
  st.bind_all(car.id);
  return st.each_row([&](db::Statement& row) {
    LiftFloor f{row.text(0), std::nullopt};
    if (!row.is_null(1)) {
      auto r = row.int64(1);
      // A stored relay that does not fit a byte leaves the floor unwired; a plain cast would wrap
      // it, 257 becoming relay 1.
      if (r >= 0 && r <= 255) f.relay = static_cast<std::uint8_t>(r);
    }
    car.floors.push_back(std::move(f));
  });
}

// Reads the cars first and their floors in a second pass, after the inner block has ended the
// first statement. The query must select id, name, device_key and boards in that order, and take
// one parameter exactly when `key` is given.
Result<std::vector<LiftCar>> load_cars_where(db::Connection& conn, std::string_view sql,
                                             std::optional<std::string_view> key) {
  std::vector<LiftCar> cars;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    if (key) st.bind_all(*key);
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      LiftCar c;
      c.id = row.int64(0);
      c.name = row.text(1);
      c.device_key = row.text(2);
      // Held within 0 to 255 before the cast, so a stored 300 reads as 255 and not as 44.
      c.boards = static_cast<std::uint8_t>(std::clamp<std::int64_t>(row.int64(3), 0, 255));
      cars.push_back(std::move(c));
    }));
  }
  for (auto& c : cars) VEKO_TRY(load_floors(conn, c));
  return cars;
}

}  // namespace

Result<std::vector<LiftCar>> load_lift_cars(db::Connection& conn) {
  return load_cars_where(conn, "SELECT id,name,device_key,boards FROM lift_cars ORDER BY id",
                         std::nullopt);
}

// Gives nothing when no car uses this controller. Taking the first row is enough, since
// save_lift_car refuses a second car on the same controller.
Result<std::optional<LiftCar>> lift_car_for_device(db::Connection& conn,
                                                   std::string_view device_key) {
  VEKO_TRY_ASSIGN(
      auto cars,
      load_cars_where(conn, "SELECT id,name,device_key,boards FROM lift_cars WHERE device_key=?1",
                      device_key));
  if (cars.empty()) return std::optional<LiftCar>{};
  return std::optional<LiftCar>(std::move(cars.front()));
}

// A controller without a model counts as E, so it is not H here. A failed query also answers
// false: the return line unwraps the result, the optional and the value in turn.
bool is_h_lift_controller(db::Connection& conn, std::string_view device_key) {
  auto v = conn.query_optional<bool>(
      "SELECT EXISTS(SELECT 1 FROM lift_cars l JOIN configured_devices d ON "
      "d.device_key=l.device_key\n"
      "          WHERE l.device_key=?1 AND COALESCE(d.model,'E')='H')",
      device_key);
  return v && *v && **v;
}

// Gives nothing for a controller that is unknown or retired, which is a different answer from "E",
// the one for a controller with no model set. save_lift_car relies on this to refuse the first
// kind.
Result<std::optional<std::string>> device_model_or_e(db::Connection& conn,
                                                     std::string_view device_key) {
  return conn.query_optional<std::string>(
      "SELECT COALESCE(model,'E') FROM configured_devices WHERE device_key=?1 AND retired_at IS "
      "NULL",
      device_key);
}

// The wired floor names of all cars, each once, in the order that in_global_order applies to
// people's lists. A name shared by cars takes its lowest place: 1F at seq 2 in one car and 0 in
// another sorts at 0. Equal places sort by name.
Result<std::vector<std::string>> lift_floor_names(db::Connection& conn) {
  std::vector<std::string> names;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name FROM lift_floors WHERE relay IS NOT NULL "
                                        "GROUP BY name ORDER BY MIN(seq),name"));
  VEKO_TRY(st.each_row([&](db::Statement& row) { names.push_back(row.text(0)); }));
  return names;
}

FloorRelays floor_relays(const LiftCar& car) {
  FloorRelays out;
  for (const auto& f : car.floors)
    if (f.relay) out.emplace(f.name, *f.relay);
  return out;
}

// Relay r sets bit r - 1, so floors on relays 1 and 3 give binary 101, which is 5. Names the car
// does not wire are ignored. The range test also keeps the shift below 32, where shifting a 32-bit
// value would be undefined.
LiftMask lift_floor_mask(std::string_view floor_names, const FloorRelays& relays) {
  LiftMask mask = 0;
  each_piece(floor_names, [&](std::string_view piece) {
    auto it = relays.find(piece);
    if (it != relays.end() && it->second >= 1 && it->second <= 32) mask |= 1u << (it->second - 1);
  });
  return mask;
}

// Gives the mask each position of this controller should hold. People without access get an
// explicit 0 and are not left out, and so do positions that were applied before but have no person
// now. A controller without a car gives an empty map.
Result<std::map<std::uint32_t, LiftMask>> lift_floor_bits(db::Connection& conn,
                                                          std::string_view device_key) {
  std::map<std::uint32_t, LiftMask> bits;
  VEKO_TRY_ASSIGN(auto car, lift_car_for_device(conn, device_key));
  if (!car) return bits;
  const FloorRelays relays = floor_relays(*car);
  {
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT u.user_no,COALESCE(u.lift_floors,''),COALESCE(a.mode,0),COALESCE(g.builtin,''),\n"
            "                    (SELECT door_bits FROM roveva_group_devices d WHERE "
            "d.group_id=a.group_id AND d.device_key=?1)\n"
            "             FROM users u LEFT JOIN user_roveva a ON a.user_no=u.user_no\n"
            "             LEFT JOIN roveva_groups g ON g.id=a.group_id\n"
            "             WHERE u.user_no BETWEEN 1 AND ?2"));
    // Positions count from 0, so the last one is kLiftPositions - 1; people numbered above it have
    // no place in the map.
    st.bind_all(device_key, static_cast<std::int64_t>(kLiftPositions - 1));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      const bool on = rides(row.int64(2), row.text(3), row.opt_int64(4));
      bits[static_cast<std::uint32_t>(row.int64(0))] =
          on ? lift_floor_mask(row.text(1), relays) : 0;
    }));
  }
  VEKO_TRY_ASSIGN(auto applied,
                  conn.prepare("SELECT user_no FROM lift_applied WHERE device_key=?1"));
  applied.bind_all(device_key);
  VEKO_TRY(applied.each_row([&](db::Statement& row) {
    auto u = row.int64(0);
    // try_emplace leaves the mask just worked out for a present person alone and adds a 0 just for
    // positions not yet in the map. The range test comes before the cast, which would wrap a
    // negative number.
    if (u >= 0 && u < static_cast<std::int64_t>(kLiftPositions))
      bits.try_emplace(static_cast<std::uint32_t>(u), 0);
  }));
  return bits;
}

// Hashes the controller key with the masks written as text, such as "{1: 5, 2: 0}". The map is
// sorted by position, so equal masks always give equal text. The spacing and the prefix are part
// of the hash: changing either changes the fingerprint even where no mask did.
std::string lift_fingerprint_of(std::string_view device_key,
                                const std::map<std::uint32_t, LiftMask>& bits) {
  std::string map = "{";
  bool first = true;
  for (const auto& [pos, mask] : bits) {
    map += fmt::format("{}{}: {}", first ? "" : ", ", pos, mask);
    first = false;
  }
  map += '}';
  return event::config_fingerprint_hex(fmt::format("lift-v1|{}|{}", device_key, map));
}

Result<std::string> lift_fingerprint(db::Connection& conn, std::string_view device_key) {
  VEKO_TRY_ASSIGN(auto bits, lift_floor_bits(conn, device_key));
  return lift_fingerprint_of(device_key, bits);
}

// Each position takes four address steps, matching the four bytes a mask fills in
// lift_block_payload. A block starting at position 8 lies 32 above kLiftBase. A start at or beyond
// kLiftPositions is refused.
Result<std::uint16_t> lift_block_address(std::uint32_t block_start) {
  if (block_start >= kLiftPositions) return fail("block start within capacity");
  return static_cast<std::uint16_t>(kLiftBase + 4 * block_start);
}

// Lays new masks over the bytes read from the controller, so positions without a pair keep what
// they had. The block covers eight positions and pairs outside it are ignored, which lets a caller
// pass the same list for several blocks. Masks are written low byte first: position 10 in the
// block starting at 8 begins at byte 8, and mask 0x105 becomes 05 01 00 00.
std::array<std::uint8_t, kLiftBlockBytes> lift_block_payload(
    const std::array<std::uint8_t, kLiftBlockBytes>& read, std::uint32_t block_start,
    const std::vector<PositionMask>& pairs) {
  auto out = read;
  for (const auto& [pos, mask] : pairs) {
    if (pos < block_start || pos >= block_start + 8) continue;
    const std::size_t at = (pos - block_start) * 4;
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(mask >> (8 * i));
  }
  return out;
}

// Remembers the mask written for each position. Afterwards a row is dropped when its mask is 0 and
// its person is gone, as there is nothing left to clear. A row with floors still set stays even
// without a person, because lift_floor_bits needs it to ask for a 0 there.
Result<void> record_lift_applied(db::Connection& conn, std::string_view device_key,
                                 const std::vector<PositionMask>& pairs) {
  for (const auto& [pos, mask] : pairs)
    VEKO_TRY(conn.execute(
        "INSERT INTO lift_applied(device_key,user_no,bits) VALUES(?1,?2,?3)\n"
        "             ON CONFLICT(device_key,user_no) DO UPDATE SET bits=?3",
        device_key, static_cast<std::int64_t>(pos), static_cast<std::int64_t>(mask)));
  VEKO_TRY(conn.execute(
      "DELETE FROM lift_applied WHERE device_key=?1 AND bits=0 AND user_no NOT IN (SELECT user_no "
      "FROM users)",
      device_key));
  return {};
}

// Returns the list in the form it is stored: trimmed, in the global order and without repeats. The
// first name that no car wires fails the whole list; an empty list is accepted and comes back
// empty.
Result<std::string> check_lift_floor_name(db::Connection& conn, std::string_view floor_names) {
  VEKO_TRY_ASSIGN(auto order, lift_floor_names(conn));
  auto given = pieces(floor_names);
  for (const auto& p : given)
    if (std::find(order.begin(), order.end(), p) == order.end())
      return fail(fmt::format("沒有「{}」這個受控樓層；請先到「門禁 → 電梯」設定", p));
  return in_global_order(order, given);
}

// Saves one car with its floors and, if given, the floors of its people, and returns the car's id.
// The car and floor fields are checked before the transaction starts. Inside it the order matters:
// the old relay names are read before the floors are replaced, and people's lists are rewritten
// after, against the new layout. The error returns come before the commit, so no part is committed
// by itself.
Result<std::int64_t> save_lift_car(db::Connection& conn, const OrderedJson& doc) {
  // Gives a null pointer both for a missing member and for a document that is not an object, so
  // the checks below need no separate test.
  auto member = [&](const char* name) -> const OrderedJson* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
  };
  // Without an id, or with null, a new car is made. An id of another type is an error, so that a
  // damaged request does not add a second car.
  std::optional<std::int64_t> id;
  if (const auto* v = member("id"); v && !v->is_null()) {
    if (!v->is_number_integer()) return fail("找不到這部電梯，請重新整理");
    id = v->get<std::int64_t>();
  }
  std::string name;
  if (const auto* v = member("name"); v && v->is_string())
    name = std::string(trim_space(v->get<std::string>()));
  const std::size_t name_chars = utf8_chars(name);
  if (name_chars < 1 || name_chars > 30) return fail("請填電梯名稱（30 字以內）");

  std::string key;
  if (const auto* v = member("device_key"); v && v->is_string()) key = v->get<std::string>();
  VEKO_TRY_ASSIGN(auto model, device_model_or_e(conn, key));
  if (!model) return fail("請選擇電梯卡機");
  const bool h = *model == "H";

  // Stays 1 when the member is missing or is not a whole number of 0 or more.
  std::int64_t boards = 1;
  if (const auto* v = member("boards"); v)
    if (auto b = json_unsigned(*v)) boards = *b;
  if (h && (boards < 1 || boards > 2)) return fail("H 系列卡機每人只有 32 路，樓控板最多 2 片");
  if (!h && (boards < 1 || boards > 4)) return fail("樓控板片數只能是 1～4");
  // Each board has 16 relays, so 3 boards allow relays 1 to 48. The most is 64, which fits the
  // byte a floor keeps its relay in.
  const std::int64_t top = 16 * boards;

  std::vector<LiftFloor> floors;
  const OrderedJson* fl = member("floors");
  if (!fl || !fl->is_array() || fl->empty()) return fail("請至少設定一個樓層");
  std::set<std::int64_t> relays_seen;
  for (const auto& f : *fl) {
    std::string fname;
    if (f.is_object())
      if (auto it = f.find("name"); it != f.end() && it->is_string())
        fname = std::string(trim_space(it->get<std::string>()));
    const std::size_t n = utf8_chars(fname);
    // A comma is refused because people's floors are stored as a comma separated list, and a name
    // holding one would be read back as two floors.
    if (n < 1 || n > 10 || fname.find(',') != std::string::npos)
      return fail("樓層名稱要填寫，10 字以內，不能有逗號");
    // Names must differ within a car, since floor_relays looks relays up by name and could keep
    // just one of them.
    for (const auto& seen : floors)
      if (seen.name == fname) return fail(fmt::format("樓層名稱「{}」重複", fname));
    LiftFloor floor{fname, std::nullopt};
    // A floor with no relay, or null, is kept as part of the car but is unwired: it can't be given
    // to people and does not appear in lift_floor_names.
    if (f.is_object())
      if (auto it = f.find("relay"); it != f.end() && !it->is_null()) {
        auto r = json_unsigned(*it);
        if (!r || *r < 1 || *r > top)
          return fail(fmt::format("「{}」的路數要在 1～{}（{} 片樓控板）", fname, top, boards));
        if (!relays_seen.insert(*r).second) return fail(fmt::format("第 {} 路重複使用", *r));
        floor.relay = static_cast<std::uint8_t>(*r);
      }
    floors.push_back(std::move(floor));
  }

  // An immediate transaction takes SQLite's write lock at once, so no other connection can take
  // the controller or the name between the checks below and the write.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // `IS NOT` is needed for a new car, whose id is bound as NULL: `id <> NULL` would match no row
  // and let the clash through. For an existing car it leaves out the car itself.
  VEKO_TRY_ASSIGN(auto other,
                  conn.query_optional<std::string>(
                      "SELECT name FROM lift_cars WHERE device_key=?1 AND id IS NOT ?2", key, id));
  if (other) return fail(fmt::format("這台卡機已經是「{}」的電梯卡機", *other));
  VEKO_TRY_ASSIGN(bool taken,
                  conn.query_value<bool>(
                      "SELECT EXISTS(SELECT 1 FROM lift_cars WHERE name=?1 AND id IS NOT ?2)",
                      name, id));
  if (taken) return fail(fmt::format("已經有叫「{}」的電梯", name));
  std::int64_t car_id = 0;
  if (id) {
    VEKO_TRY_ASSIGN(int changed,
                    conn.execute("UPDATE lift_cars SET name=?1,device_key=?2,boards=?3 WHERE id=?4",
                                 name, key, boards, *id));
    // No row changed means the car was deleted since the page was loaded.
    if (changed == 0) return fail("找不到這部電梯，請重新整理");
    car_id = *id;
  } else {
    VEKO_TRY(conn.execute("INSERT INTO lift_cars(name,device_key,boards) VALUES(?1,?2,?3)", name,
                          key, boards));
    car_id = conn.last_insert_rowid();
  }

  // The names by relay before the save. They must be read before the delete below, as they are the
  // one way to see that a floor was renamed.
  std::map<std::int64_t, std::string> old_names;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT relay,name FROM lift_floors WHERE car_id=?1 "
                                          "AND relay IS NOT NULL"));
    st.bind_all(car_id);
    VEKO_TRY(st.each_row([&](db::Statement& row) { old_names[row.int64(0)] = row.text(1); }));
  }
  // The floors are replaced as a whole, and `seq` is the place in the given list, so the order on
  // the page is the order saved.
  VEKO_TRY(conn.execute("DELETE FROM lift_floors WHERE car_id=?1", car_id));
  for (std::size_t i = 0; i < floors.size(); ++i) {
    std::optional<std::int64_t> relay;
    if (floors[i].relay) relay = *floors[i].relay;
    VEKO_TRY(conn.execute("INSERT INTO lift_floors(car_id,seq,name,relay) VALUES(?1,?2,?3,?4)",
                          car_id, static_cast<std::int64_t>(i), floors[i].name, relay));
  }

  // A rename is the same relay with another name: relay 3 going from "3F" to "Hall" is one, while
  // a floor moved to a relay that was not wired before is not. `wired_here` gathers the names this
  // car wires after the save.
  std::vector<std::pair<std::string, std::string>> renames;
  std::set<std::string, std::less<>> wired_here;
  for (const auto& f : floors) {
    if (!f.relay) continue;
    wired_here.insert(f.name);
    auto it = old_names.find(*f.relay);
    if (it != old_names.end() && it->second != f.name) renames.emplace_back(it->second, f.name);
  }

  // The floors of this car chosen for each position. A position that is not mentioned keeps its
  // floors; one with an empty list loses those of this car.
  std::map<std::uint32_t, std::vector<std::string>> changes;
  if (const auto* users = member("users"); users && users->is_object()) {
    for (const auto& [pos_text, list] : users->items()) {
      std::uint32_t pos = 0;
      // from_chars stops at the first character that is not a digit, so the end is compared too;
      // otherwise "12a" would pass as position 12.
      auto [end, ec] = std::from_chars(pos_text.data(), pos_text.data() + pos_text.size(), pos);
      if (pos_text.empty() || ec != std::errc{} || end != pos_text.data() + pos_text.size())
        return fail(fmt::format("用戶位置「{}」無效", pos_text));
      std::vector<std::string> given;
      if (list.is_array())
        for (const auto& e : list) {
          if (!e.is_string()) continue;
          auto n = e.get<std::string>();
          // Just floors this car wires may be given here. The name has to match exactly, as it is
          // not trimmed.
          if (!wired_here.contains(n)) return fail(fmt::format("用戶 {}：這部電梯沒有「{}」", pos, n));
          given.push_back(std::move(n));
        }
      changes[pos] = std::move(given);
    }
  }

  if (!renames.empty() || !changes.empty()) {
    // Read after the new floors are in, so it shows the new layout of this car along with the
    // other cars.
    std::set<std::string, std::less<>> wired_anywhere;
    {
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT name FROM lift_floors WHERE relay IS "
                                            "NOT NULL"));
      VEKO_TRY(st.each_row([&](db::Statement& row) { wired_anywhere.insert(row.text(0)); }));
    }
    // The people are copied out first, so that the updates below do not run while a statement is
    // still reading the same table.
    std::vector<std::pair<std::int64_t, std::string>> people;
    {
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,COALESCE(lift_floors,'') FROM users"));
      VEKO_TRY(st.each_row(
          [&](db::Statement& row) { people.emplace_back(row.int64(0), row.text(1)); }));
    }
    // One position without a person fails the whole save, before any person is changed.
    for (const auto& [pos, _] : changes) {
      bool found = std::any_of(people.begin(), people.end(),
                               [&](const auto& p) { return p.first == pos; });
      if (!found) return fail(fmt::format("用戶位置 {} 沒有人員", pos));
    }
    // Has to be read after the floors are saved; a new name missing from this order would be
    // dropped from people's lists.
    VEKO_TRY_ASSIGN(auto order, lift_floor_names(conn));
    for (const auto& [user_no, stored] : people) {
      auto list = pieces(stored);
      for (const auto& [old_name, new_name] : renames) {
        if (std::find(list.begin(), list.end(), old_name) == list.end()) continue;
        // The old name goes only if no car wires it any more. If another car still has "3F" when
        // this one renames it to "Hall", a person with "3F" ends up with both and keeps the floor
        // in the other car.
        if (!wired_anywhere.contains(old_name)) std::erase(list, old_name);
        if (std::find(list.begin(), list.end(), new_name) == list.end()) list.push_back(new_name);
      }
      if (auto ch = changes.find(static_cast<std::uint32_t>(user_no)); ch != changes.end()) {
        // The given list replaces the floors this car wires and leaves the rest. If this car wires
        // 1F and 2F, a person with "1F,B2" who is given 2F ends up with 2F and B2. It comes after
        // the renames so that the explicit choice wins.
        std::erase_if(list, [&](const std::string& n) { return wired_here.contains(n); });
        list.insert(list.end(), ch->second.begin(), ch->second.end());
      }
      std::string text = in_global_order(order, list);
      // Unchanged people are not written, so their updated_at stays. The loop covers people
      // without changes of their own too, and putting their lists in order also drops names that
      // no car wires.
      if (text != stored)
        VEKO_TRY(conn.execute(
            "UPDATE users SET lift_floors=?1,updated_at=datetime('now','+8 hours') WHERE "
            "user_no=?2",
            text, user_no));
    }
  }
  VEKO_TRY(tx.commit());
  return car_id;
}

// Reads the form save_lift_range writes: "5-20" gives 5 and 20. A missing setting, one without a
// dash or one with a part that is not a plain number gives 1 to 100, so a bad value does not stop
// the caller. A failed query is still an error.
Result<std::pair<std::uint32_t, std::uint32_t>> lift_range(db::Connection& conn) {
  const std::pair<std::uint32_t, std::uint32_t> fallback{1, 100};
  VEKO_TRY_ASSIGN(auto v, conn.query_optional<std::string>(
                              "SELECT value FROM app_settings WHERE key='lift_range'"));
  if (!v) return fallback;
  auto dash = v->find('-');
  if (dash == std::string::npos) return fallback;
  auto read = [](std::string_view s, std::uint32_t& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole part has to be digits, so "20x" and an empty part are both refused.
    return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
  };
  std::uint32_t a = 0, b = 0;
  if (!read(std::string_view(*v).substr(0, dash), a) ||
      !read(std::string_view(*v).substr(dash + 1), b))
    return fallback;
  return std::pair{a, b};
}

// The ends may come in either order: 20 and 5 give 5 to 20. Position 0 is refused, as
// lift_floor_bits takes people from 1 up.
Result<std::pair<std::uint32_t, std::uint32_t>> lift_range_bounds(std::int64_t a, std::int64_t b) {
  const auto lo = std::min(a, b), hi = std::max(a, b);
  if (lo < 1 || hi >= static_cast<std::int64_t>(kLiftPositions))
    return fail(fmt::format("範圍要在 1～{}", kLiftPositions - 1));
  return std::pair{static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

Result<std::pair<std::uint32_t, std::uint32_t>> save_lift_range(db::Connection& conn,
                                                                std::int64_t a, std::int64_t b) {
  VEKO_TRY_ASSIGN(auto bounds, lift_range_bounds(a, b));
  VEKO_TRY(conn.execute(
      "INSERT INTO app_settings(key,value) VALUES('lift_range',?1) ON CONFLICT(key) DO UPDATE SET "
      "value=?1",
      fmt::format("{}-{}", bounds.first, bounds.second)));
  return bounds;
}

// Gathers what the lift page needs in one object: cars, controllers, floor names, people,
// departments and the range. The first query that fails ends it with that error, so a partial
// object is not returned.
Result<OrderedJson> lift_settings_json(db::Connection& conn) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = true;
  VEKO_TRY_ASSIGN(auto cars, load_lift_cars(conn));
  OrderedJson jcars = OrderedJson::array();
  for (const auto& c : cars) {
    VEKO_TRY_ASSIGN(auto dname,
                    conn.query_optional<std::string>(
                        "SELECT name FROM configured_devices WHERE device_key=?1", c.device_key));
    // A retired controller gives no model here and shows as "E". Its name still appears, since the
    // query above does not look at retired_at.
    VEKO_TRY_ASSIGN(auto model, device_model_or_e(conn, c.device_key));
    OrderedJson floors = OrderedJson::array();
    for (const auto& f : c.floors) {
      OrderedJson jf = {{"name", f.name}, {"relay", nullptr}};
      if (f.relay) jf["relay"] = *f.relay;
      floors.push_back(std::move(jf));
    }
    jcars.push_back({{"id", c.id},
                     {"name", c.name},
                     {"device_key", c.device_key},
                     {"device_name", dname.value_or("")},
                     {"series", model && *model == "H" ? "H" : "E"},
                     {"boards", c.boards},
                     {"floors", std::move(floors)}});
  }
  out["cars"] = std::move(jcars);

  OrderedJson devices = OrderedJson::array();
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT device_key,name,COALESCE(model,'E'),retired_at "
                                          "IS NULL FROM configured_devices ORDER BY "
                                          "node,device_key"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      // Column 3 is `retired_at IS NULL`, so 0 means retired; such controllers can't be chosen, as
      // save_lift_car would refuse them.
      if (row.int64(3) == 0) return;
      devices.push_back({{"device_key", row.text(0)},
                         {"name", row.text(1)},
                         {"series", row.text(2) == "H" ? "H" : "E"}});
    }));
  }
  out["devices"] = std::move(devices);
  VEKO_TRY_ASSIGN(auto names, lift_floor_names(conn));
  out["floors"] = names;

  // Door bits by group and controller, read once, so that the check of each person against each
  // car below needs no query of its own.
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> masks;
  {
    VEKO_TRY_ASSIGN(auto st,
                    conn.prepare("SELECT group_id,device_key,door_bits FROM roveva_group_devices"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      masks[{row.int64(0), row.text(1)}] = row.int64(2);
    }));
  }
  OrderedJson users = OrderedJson::array();
  {
    // The left joins keep people who have no access row, group or department; those columns then
    // read as 0 or empty, and such a person simply rides no car.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT u.user_no,COALESCE(u.name,''),COALESCE(u.lift_floors,''),COALESCE(a.mode,0),"
            "COALESCE(g.builtin,''),a.group_id,COALESCE(pa.department_id,0)\n"
            "             FROM users u LEFT JOIN user_roveva a ON a.user_no=u.user_no LEFT JOIN "
            "roveva_groups g ON g.id=a.group_id\n"
            "             LEFT JOIN person_identity pi ON pi.user_no=u.user_no AND pi.retired_at IS "
            "NULL LEFT JOIN hr_person_assignments pa ON pa.person_id=pi.id\n"
            "             ORDER BY u.user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      OrderedJson rides_on = OrderedJson::array();
      auto group = row.opt_int64(5);
      for (const auto& c : cars) {
        std::optional<std::int64_t> bits;
        if (group)
          if (auto it = masks.find({*group, c.device_key}); it != masks.end()) bits = it->second;
        // The same rule as in lift_floor_bits, so the cars shown for a person agree with the masks
        // worked out for the controllers.
        if (rides(row.int64(3), row.text(4), bits)) rides_on.push_back(c.id);
      }
      users.push_back({{"user_no", row.int64(0)},
                       {"name", row.text(1)},
                       {"floors", row.text(2)},
                       {"cars", std::move(rides_on)},
                       {"dept", row.int64(6)}});
    }));
  }
  out["users"] = std::move(users);

  OrderedJson depts = OrderedJson::array();
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,COALESCE(parent_id,0),sort_order FROM "
                                          "hr_departments WHERE active=1 ORDER BY sort_order,name "
                                          "COLLATE NOCASE"));
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      depts.push_back({{"id", row.int64(0)},
                       {"name", row.text(1)},
                       {"parent_id", row.int64(2)},
                       {"sort", row.int64(3)}});
    }));
  }
  out["depts"] = std::move(depts);
  VEKO_TRY_ASSIGN(auto range, lift_range(conn));
  out["range"] = {range.first, range.second};
  return out;
}

// Writes one car as a Big5 text file: a line for the car, four lines of floor labels and a line
// for each person with a floor in it. Gives nothing when the car does not exist.
Result<std::optional<LiftFloorFile>> lift_floor_file(db::Connection& conn, std::int64_t car_id) {
  VEKO_TRY_ASSIGN(auto cars, load_lift_cars(conn));
  auto it = std::find_if(cars.begin(), cars.end(), [&](const auto& c) { return c.id == car_id; });
  if (it == cars.end()) return std::optional<LiftFloorFile>{};
  // The number in the file is the car's place by id, counted from 1, and not the id itself: with
  // cars 3 and 7, car 7 is number 02.
  const auto place = static_cast<std::size_t>(it - cars.begin()) + 1;
  VEKO_TRY_ASSIGN(auto node, conn.query_optional<std::int64_t>(
                                 "SELECT node FROM configured_devices WHERE device_key=?1",
                                 it->device_key));
  std::string text = fmt::format("EANF,{:02},{},0,{},0,1,  #Elevator ID,Name,Area,Node,Subnode,Flags\r\n",
                                 place, it->name, node.value_or(0));
  // Sorted by relay, which also sets the order of the floors in each person's line.
  std::map<unsigned, std::string> by_relay;
  for (const auto& f : it->floors)
    if (f.relay) by_relay[*f.relay] = f.name;
  for (unsigned start : {1u, 17u, 33u, 49u}) {
    std::string labels;
    for (unsigned r = start; r < start + 16; ++r) {
      if (r > start) labels += ',';
      auto l = by_relay.find(r);
      labels += l != by_relay.end() ? l->second : fmt::format("FL{}", r);
    }
    text += fmt::format("L{:02}{:02},{},  #Floor {:02} ~ {} Label Name\r\n", start, start + 15,
                        labels, start, start + 15);
  }
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT user_no,COALESCE(lift_floors,'') FROM users ORDER BY user_no"));
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    auto mine = pieces(row.text(1));
    std::string names;
    // Only floors this car wires are taken from the person's list; names from other cars fall
    // away, and a person left with none gets no line. Position 12 with 1F and 3F becomes
    // "U00012,1F,3F,".
    for (const auto& [relay, fname] : by_relay) {
      if (std::find(mine.begin(), mine.end(), fname) == mine.end()) continue;
      if (!names.empty()) names += ',';
      names += fname;
    }
    if (!names.empty()) text += fmt::format("U{:05},{},\r\n", row.int64(0), names);
  }));
  // The text is built in UTF-8 and converted once at the end, so the returned string holds Big5
  // bytes and must not be treated as UTF-8.
  auto bytes = protocol::encode_big5(text);
  return std::optional<LiftFloorFile>(LiftFloorFile{
      fmt::format("LiftFloor{:02}.txt", place), std::string(bytes.begin(), bytes.end())});
}

}  // namespace veko::lift
