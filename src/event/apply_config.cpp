/*
 * Turns the time-zone and holiday tables into controller form and hashes a fixed text of it, so
 * that a set can be compared with what device_config_applied records. Two readers share
 * time_zones: the lenient one feeds the fingerprint, the strict one the H limit check. Releasing
 * retired zone numbers joins these parts, since it hashes the current set and looks for
 * controllers not yet on it. Holidays go from a twelve-month window of dates to sorted month and
 * day pairs.
 */
#include "event/apply_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <span>

#include "clock/datetime.h"
#include "core/sha256.h"

namespace veko::event {
namespace {

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Calls f at least once: empty text gives one empty piece, and "1,,2" gives "1", "" and "2".
template <class F>
void split(std::string_view text, char sep, F&& f) {
  while (true) {
    auto at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// Takes the whole piece or fails: "12a", " 12", "+12", "" and "65536" are refused, the last
// because it overflows 16 bits.
bool parse_u16(std::string_view s, std::uint16_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
}

Result<NaiveDate> local_today() {
  VEKO_TRY_ASSIGN(DateTime now, now_utc());
  return local_date_of(now);
}

// The zero padding makes text order equal date order, which the SQL comparison on holiday_dates
// relies on.
std::string date_text(NaiveDate d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day());
}

}  // namespace

std::string config_fingerprint_hex(std::string_view text) {
  Digest d =
      sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::string out;
  out.reserve(24);
  for (std::size_t i = 0; i < 12; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string days_text(const std::array<std::pair<std::uint16_t, std::uint16_t>, 7>& days) {
  std::string out;
  for (const auto& [s, e] : days) {
    if (!out.empty()) out += ',';
    out += fmt::format("{},{}", s, e);
  }
  return out;
}

std::array<std::pair<std::uint16_t, std::uint16_t>, 7> read_days_lenient(std::string_view text) {
  std::vector<std::uint16_t> numbers;
  split(text, ',', [&](std::string_view piece) {
    std::uint16_t v = 0;
    if (parse_u16(trim(piece), v)) numbers.push_back(v);
  });
  std::array<std::pair<std::uint16_t, std::uint16_t>, 7> days{};
  // Pairs come from the numbers that survived, so "480,1080,600" gives day 0 (480, 1080) and
  // leaves day 1 at (0, 0), the 600 having no partner. Pairs past the seventh are ignored.
  for (std::size_t k = 0; k < days.size() && 2 * k + 1 < numbers.size(); ++k)
    days[k] = {numbers[2 * k], numbers[2 * k + 1]};
  return days;
}

Result<std::vector<TimeZone>> load_time_zones(db::Connection& conn) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT idx,holiday_pass,link,level,days FROM time_zones ORDER BY idx"));
  std::vector<TimeZone> zones;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    TimeZone tz;
    tz.index = static_cast<unsigned>(row.int64(0));
    tz.holiday_pass = row.int64(1) != 0;
    tz.link = static_cast<std::uint8_t>(row.int64(2));
    tz.level = static_cast<std::uint8_t>(row.int64(3));
    tz.days = read_days_lenient(row.text(4));
    zones.push_back(tz);
  }));
  return zones;
}

Result<std::vector<Zone>> load_zone_records(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT idx,name,holiday_pass,link,level,days FROM "
                                        "time_zones ORDER BY idx"));
  std::vector<Zone> zones;
  VEKO_TRY(st.each_row([&](db::Statement& row) -> Result<void> {
    Zone z;
    z.idx = static_cast<std::uint8_t>(row.int64(0));
    z.name = row.text(1);
    z.holiday_pass = row.int64(2) != 0;
    z.link = static_cast<std::uint8_t>(row.int64(3));
    z.level = static_cast<std::uint8_t>(row.int64(4));
    std::vector<std::uint16_t> numbers;
    bool bad = false;
    split(row.text(5), ',', [&](std::string_view piece) {
      std::uint16_t v = 0;
      // No trimming here, unlike the lenient reader: "480, 1080" is refused because of the blank.
      if (parse_u16(piece, v))
        numbers.push_back(v);
      else
        bad = true;
    });
    if (bad) return fail(fmt::format("時段 {} 的每日資料無效", z.idx));
    if (numbers.size() != 14) return fail(fmt::format("時段 {} 的每日資料不完整", z.idx));
    for (std::size_t k = 0; k < 7; ++k) z.days.emplace_back(numbers[2 * k], numbers[2 * k + 1]);
    zones.push_back(std::move(z));
    return {};
  }));
  return zones;
}

Result<std::map<unsigned, bool>> load_retired_time_zones(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT idx,reusable FROM timezone_retired"));
  std::map<unsigned, bool> out;
  VEKO_TRY(st.each_row(
      [&](db::Statement& row) { out[static_cast<unsigned>(row.int64(0))] = row.int64(1) != 0; }));
  return out;
}

// Relies on the zones arriving in idx order. An empty set gives "tz-v1|[]". A changed blank, field
// order or prefix changes the hash, so stored fingerprints would stop matching and their
// controllers would count as pending in release_retired_zone_numbers.
std::string time_zones_fingerprint(const std::vector<TimeZone>& zones) {
  std::string text = "tz-v1|[";
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const auto& z = zones[i];
    if (i > 0) text += ", ";
    text += fmt::format("({}, TimeZone {{ holiday_pass: {}, link: {}, level: {}, days: [", z.index,
                        z.holiday_pass, z.link, z.level);
    for (std::size_t d = 0; d < z.days.size(); ++d)
      text += fmt::format("{}[{}, {}]", d > 0 ? ", " : "", z.days[d].first, z.days[d].second);
    text += "] })";
  }
  text += ']';
  return config_fingerprint_hex(text);
}

// With rows 3, 12 and 13, of which 12 is retired, the message names 13 alone; the reusable flag
// plays no part. The strict reader also makes a malformed day text fail this check.
Result<void> check_h_zone_limit(db::Connection& conn, bool h_series) {
  if (!h_series) return {};
  VEKO_TRY_ASSIGN(auto retired, load_retired_time_zones(conn));
  VEKO_TRY_ASSIGN(auto zones, load_zone_records(conn));
  std::vector<std::string> over;
  for (const auto& z : zones)
    if (z.idx > kHZoneLimit && !retired.contains(z.idx)) over.push_back(std::to_string(z.idx));
  if (!over.empty())
    return fail(fmt::format(
        "此 H 系列最多支援時段 1～{}，設定含 {}；整套時段未寫入，請調整編號／段數或改選支援的卡機",
        kHZoneLimit, fmt::join(over, "、")));
  return {};
}

Result<void> release_retired_zone_numbers(db::Connection& conn) {
  // Stays empty when the caller already has a transaction open; then the caller's commit decides.
  std::optional<db::Transaction> own;
  if (conn.is_autocommit()) {
    // Immediate mode takes SQLite's write lock before the first read, so the zone set cannot
    // change between hashing it, counting controllers and updating.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    own.emplace(std::move(tx));
  }
  VEKO_TRY_ASSIGN(auto zones, load_time_zones(conn));
  std::string current = time_zones_fingerprint(zones);
  // Counts active controllers lacking a time-zone record with the current fingerprint. If one of
  // two is still on an older set, pending is 1 and no number is released; with no active
  // controllers it is 0.
  VEKO_TRY_ASSIGN(
      auto pending,
      conn.query_value<std::int64_t>(
          "SELECT COUNT(*) FROM configured_devices d WHERE d.retired_at IS NULL AND NOT "
          "EXISTS(SELECT 1 FROM device_config_applied a WHERE a.device_key=d.device_key "
          "AND a.kind='timezones' AND a.fingerprint=?1)",
          current));
  if (pending == 0)
    VEKO_TRY(conn.execute(
        "UPDATE timezone_retired SET reusable=1 WHERE reusable=0 AND NOT EXISTS(SELECT 1 FROM "
        "timezone_retired_refs r JOIN configured_devices d ON d.device_key=r.device_key WHERE "
        "r.idx=timezone_retired.idx AND d.retired_at IS NULL)"));
  if (own) VEKO_TRY(own->commit());
  return {};
}

std::optional<NaiveDate> parse_holiday_date(std::string_view text) {
  text = trim(text);
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The digit check must come before std::stoi, which throws on letters and accepts a sign or
  // leading blanks.
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return std::nullopt;
  int year = std::stoi(std::string(y));
  if (year < 2000 || year > 2099) return std::nullopt;
  return date_from_ymd(year, static_cast<unsigned>(std::stoi(std::string(m))),
                       static_cast<unsigned>(std::stoi(std::string(d))));
}

// For 2025-03-17 the bounds are 2025-03-01 and 2026-03-01. Such a window holds a given month and
// day at most once, so dropping the year later merges no two dates. Day 1 exists in every month,
// hence the direct dereference.
std::pair<NaiveDate, NaiveDate> holiday_window_bounds(NaiveDate today) {
  int y = today.year();
  unsigned m = today.month();
  NaiveDate from = *date_from_ymd(y, m, 1);
  NaiveDate until = *date_from_ymd(y + 1, m, 1);
  return {from, until};
}

Result<std::vector<NaiveDate>> load_holiday_dates_window(db::Connection& conn, NaiveDate today) {
  auto [from, until] = holiday_window_bounds(today);
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT date FROM holiday_dates WHERE date>=?1 AND date<?2 ORDER BY date"));
  st.bind_all(date_text(from), date_text(until));
  std::vector<NaiveDate> out;
  VEKO_TRY(st.each_row([&](db::Statement& row) {
    if (auto d = parse_holiday_date(row.text(0))) out.push_back(*d);
  }));
  return out;
}

std::vector<MonthDay> holiday_day_numbers(const std::vector<NaiveDate>& dates) {
  std::vector<MonthDay> out;
  out.reserve(dates.size());
  for (auto d : dates)
    out.emplace_back(static_cast<std::uint8_t>(d.month()), static_cast<std::uint8_t>(d.day()));
  // Matters when the window crosses a year end: 2025-12-25 and 2026-01-01 arrive in that order and
  // leave as (1, 1), (12, 25).
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<MonthDay>> holiday_days_window(db::Connection& conn) {
  VEKO_TRY_ASSIGN(NaiveDate today, local_today());
  VEKO_TRY_ASSIGN(auto dates, load_holiday_dates_window(conn, today));
  return holiday_day_numbers(dates);
}

Result<std::vector<MonthDay>> holiday_days_for_device(db::Connection& conn) {
  VEKO_TRY_ASSIGN(NaiveDate today, local_today());
  VEKO_TRY_ASSIGN(auto dates, load_holiday_dates_window(conn, today));
  // Cut while still in date order, so the earliest dates of the window stay. After the month sort,
  // a window starting in November would lose its December dates before those of the next January.
  if (dates.size() > kControllerHolidays) dates.resize(kControllerHolidays);
  return holiday_day_numbers(dates);
}

// No year enters the text, so a later window with the same months and days gives the same
// fingerprint.
std::string holidays_fingerprint(const std::vector<MonthDay>& days) {
  std::string text = "hol-v2|[";
  for (std::size_t i = 0; i < days.size(); ++i)
    text += fmt::format("{}({}, {})", i > 0 ? ", " : "", days[i].first, days[i].second);
  text += ']';
  return config_fingerprint_hex(text);
}

}  // namespace veko::event
