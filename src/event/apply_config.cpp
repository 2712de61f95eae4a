#include "event/apply_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "clock/datetime.h"
#include "core/sha256.h"

namespace veko::event {
namespace {

constexpr unsigned kHZoneLimit = 11;

std::optional<unsigned> parse_uint(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool parse_into(std::string_view s, unsigned& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

template <class F>
void split(std::string_view text, char sep, F&& f) {
  while (true) {
    auto at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

Result<std::array<std::pair<std::uint16_t, std::uint16_t>, 7>> parse_days(unsigned idx,
                                                                          std::string_view text) {
  std::array<std::pair<std::uint16_t, std::uint16_t>, 7> days{};
  if (trim(text).empty()) return days;
  std::size_t n = 0;
  bool ok = true;
  split(text, ',', [&](std::string_view pair) {
    auto dash = pair.find('-');
    unsigned start = 0, end = 0;
    bool parsed = dash != std::string_view::npos && parse_into(trim(pair.substr(0, dash)), start) &&
                  parse_into(trim(pair.substr(dash + 1)), end);
    if (n >= days.size() || !parsed || start > 1440 || end > 1440) {
      ok = false;
      return;
    }
    days[n++] = {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
  });
  if (!ok || n != days.size()) return fail(fmt::format("時段 {} 的每日時間格式不正確", idx));
  return days;
}

Result<NaiveDate> local_today() {
  VEKO_TRY_ASSIGN(DateTime now, now_utc());
  return local_date_of(now);
}

// (date text, month, day) of the holiday window in date order.
Result<std::vector<MonthDay>> window_in_date_order(db::Connection& conn) {
  VEKO_TRY_ASSIGN(NaiveDate today, local_today());
  int y = today.year();
  unsigned m = today.month();
  std::string from = fmt::format("{:04}-{:02}-01", y, m);
  std::string until = fmt::format("{:04}-{:02}-01", y + 1, m);
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT date FROM holiday_dates WHERE date>=?1 AND date<?2 ORDER BY date"));
  st.bind_all(from, until);
  std::vector<MonthDay> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    std::string d = row.text(0);
    auto month = parse_uint(std::string_view(d).substr(5, 2));
    auto day = parse_uint(std::string_view(d).substr(8, 2));
    if (d.size() == 10 && month && day)
      out.emplace_back(static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day));
  }));
  return out;
}

}  // namespace

Result<std::vector<TimeZone>> load_time_zones(db::Connection& conn) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT idx,holiday_pass,link,level,days FROM time_zones ORDER BY idx"));
  std::vector<TimeZone> zones;
  VEKO_TRY(st.each_row([&](db::Statement& row) -> Result<void> {
    TimeZone tz;
    tz.index = static_cast<unsigned>(row.int64(0));
    tz.holiday_pass = row.int64(1) != 0;
    tz.link = static_cast<std::uint8_t>(row.int64(2));
    tz.level = static_cast<std::uint8_t>(row.int64(3));
    VEKO_TRY_ASSIGN(tz.days, parse_days(tz.index, row.text(4)));
    zones.push_back(tz);
    return {};
  }));
  return zones;
}

std::string time_zones_fingerprint(const std::vector<TimeZone>& zones) {
  std::string canon;
  for (const auto& z : zones) {
    canon += fmt::format("{}:{}:{}:{}", z.index, z.holiday_pass ? 1 : 0, z.link, z.level);
    for (const auto& [s, e] : z.days) canon += fmt::format(",{}-{}", s, e);
    canon += ';';
  }
  return fmt::format("tz-v1|{}", sha256_hex(canon));
}

Result<void> check_h_zone_limit(db::Connection& conn, bool h_series) {
  if (!h_series) return {};
  VEKO_TRY_ASSIGN(auto used, conn.query_optional<std::int64_t>(
                                 "SELECT MAX(MAX(zone),MAX(zone2)) FROM user_roveva"));
  if (used && *used > static_cast<std::int64_t>(kHZoneLimit))
    return fail(fmt::format(
        "此 H 系列最多支援時段 1～{}，設定含 {}；整套時段未寫入，請調整編號／段數或改選支援的卡機",
        kHZoneLimit, *used));
  return {};
}

Result<void> release_retired_zone_numbers(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto zones, load_time_zones(conn));
  std::string current = time_zones_fingerprint(zones);
  VEKO_TRY_ASSIGN(
      auto pending,
      conn.query_value<std::int64_t>(
          "SELECT COUNT(*) FROM configured_devices d WHERE d.retired_at IS NULL AND NOT "
          "EXISTS(SELECT 1 FROM device_config_applied a WHERE a.device_key=d.device_key "
          "AND a.kind='timezones' AND a.fingerprint=?1)",
          current));
  if (pending > 0) return {};
  VEKO_TRY(conn.execute(
      "UPDATE timezone_retired SET reusable=1 WHERE reusable=0 AND idx NOT IN (SELECT r.idx FROM "
      "timezone_retired_refs r JOIN configured_devices d ON d.device_key=r.device_key WHERE "
      "d.retired_at IS NULL)"));
  return {};
}

Result<std::vector<MonthDay>> holiday_days_window(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto days, window_in_date_order(conn));
  std::sort(days.begin(), days.end());
  return days;
}

Result<std::vector<MonthDay>> holiday_days_for_device(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto days, window_in_date_order(conn));
  if (days.size() > kControllerHolidays) days.resize(kControllerHolidays);
  std::sort(days.begin(), days.end());
  return days;
}

std::string holidays_fingerprint(const std::vector<MonthDay>& days) {
  std::string canon;
  for (const auto& [m, d] : days) canon += fmt::format("{:02}-{:02};", m, d);
  return fmt::format("hol-v2|{}", sha256_hex(canon));
}

bool is_h_lift_controller(db::Connection& conn, std::string_view device_key) {
  auto v = conn.query_optional<bool>(
      "SELECT EXISTS(SELECT 1 FROM lift_cars l JOIN configured_devices d ON "
      "d.device_key=l.device_key\n"
      "WHERE l.device_key=?1 AND COALESCE(d.model,'E')='H')",
      device_key);
  return v && *v && **v;
}

Result<std::optional<LiftCar>> find_lift_car(db::Connection& conn, std::string_view device_key) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT id,name FROM lift_cars WHERE device_key=?1 ORDER BY id LIMIT 1"));
  st.bind_all(device_key);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<LiftCar>{};
  LiftCar car{st.int64(0), st.text(1), {}};
  VEKO_TRY_ASSIGN(
      auto fl,
      conn.prepare("SELECT name,relay FROM lift_floors WHERE car_id=?1 ORDER BY seq,name"));
  fl.bind_all(car.id);
  VEKO_TRY(fl.each_row([&](db::Statement& row) {
    LiftFloor f{row.text(0), !row.is_null(1), 0};
    if (f.in_use) {
      auto relay = row.int64(1);
      f.in_use = relay >= 0 && relay <= 255;
      f.number = static_cast<std::uint8_t>(f.in_use ? relay : 0);
    }
    car.floors.push_back(std::move(f));
  }));
  return std::optional<LiftCar>(std::move(car));
}

FloorLookup floor_lookup(const LiftCar& car) {
  FloorLookup lookup;
  for (const auto& f : car.floors)
    if (f.in_use) lookup.emplace(f.label, f.number);
  return lookup;
}

std::uint32_t lift_floor_mask(std::string_view lift_floors, const FloorLookup& lookup) {
  std::uint32_t mask = 0;
  split(lift_floors, ',', [&](std::string_view piece) {
    auto it = lookup.find(trim(piece));
    if (it != lookup.end() && it->second >= 1 && it->second <= 32) mask |= 1u << (it->second - 1);
  });
  return mask;
}

Result<std::vector<UserMask>> lift_floor_bits(db::Connection& conn, std::string_view device_key) {
  VEKO_TRY_ASSIGN(auto car, find_lift_car(conn, device_key));
  FloorLookup lookup = car ? floor_lookup(*car) : FloorLookup{};
  std::map<std::uint32_t, std::uint32_t> masks;
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT u.user_no,u.lift_floors,COALESCE(r.mode,0),COALESCE(g.builtin,''),"
          "(SELECT gd.door_bits FROM roveva_group_devices gd WHERE gd.group_id=r.group_id AND "
          "gd.device_key=?1) FROM users u LEFT JOIN user_roveva r ON r.user_no=u.user_no "
          "LEFT JOIN roveva_groups g ON g.id=r.group_id WHERE u.lift_floors<>'' "
          "ORDER BY u.user_no"));
  st.bind_all(device_key);
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    bool opens =
        row.int64(2) != 0 && (row.text(3) == "all" || (!row.is_null(4) && row.int64(4) != 0));
    std::uint32_t mask = opens ? lift_floor_mask(row.text(1), lookup) : 0;
    if (mask != 0) masks[static_cast<std::uint32_t>(row.int64(0))] = mask;
  }));
  VEKO_TRY_ASSIGN(
      auto applied,
      conn.prepare(
          "SELECT user_no FROM lift_applied WHERE device_key=?1 AND bits<>0 ORDER BY user_no"));
  applied.bind_all(device_key);
  VEKO_TRY(applied.each_row(
      [&](db::Statement& row) { masks.try_emplace(static_cast<std::uint32_t>(row.int64(0)), 0); }));
  return std::vector<UserMask>(masks.begin(), masks.end());
}

Result<std::string> lift_fingerprint(db::Connection& conn, std::string_view device_key) {
  VEKO_TRY_ASSIGN(auto bits, lift_floor_bits(conn, device_key));
  std::string canon;
  for (const auto& [user, mask] : bits)
    if (mask != 0) canon += fmt::format("{}:{};", user, mask);
  return fmt::format("lift-v1|{}|{}", device_key, sha256_hex(canon));
}

Result<std::uint16_t> lift_block_address(std::uint32_t block_start) {
  if (block_start >= 1024)
    return fail(fmt::format("電梯樓層只支援用戶位置 0～1023（第 {} 位起）", block_start));
  return static_cast<std::uint16_t>(0x2500 + 4 * block_start);
}

std::array<std::uint8_t, 32> lift_block_payload(const std::array<std::uint8_t, 32>& read,
                                                std::uint32_t block_start,
                                                const std::vector<UserMask>& users) {
  std::array<std::uint8_t, 32> out = read;
  for (const auto& [user, mask] : users) {
    if (user < block_start || user >= block_start + 8) continue;
    std::size_t at = (user - block_start) * 4;
    for (int i = 0; i < 4; ++i)
      out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(mask >> (8 * i));
  }
  return out;
}

Result<void> record_lift_applied(db::Connection& conn, std::string_view device_key,
                                 const std::vector<UserMask>& users) {
  for (const auto& [user, mask] : users)
    VEKO_TRY(
        conn.execute("INSERT INTO lift_applied(device_key,user_no,bits) VALUES(?1,?2,?3) "
                     "ON CONFLICT(device_key,user_no) DO UPDATE SET bits=excluded.bits",
                     device_key, static_cast<std::int64_t>(user), static_cast<std::int64_t>(mask)));
  // A cleared user that no longer exists needs no record any more.
  VEKO_TRY(
      conn.execute("DELETE FROM lift_applied WHERE device_key=?1 AND bits=0 AND user_no NOT IN "
                   "(SELECT user_no FROM users)",
                   device_key));
  return {};
}

}  // namespace veko::event
