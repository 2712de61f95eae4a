/*
 * Works out, reports and changes the highest user number the controllers may hold. The stored
 * setting counts only while no unretired H device is configured; with one, the effective value is
 * 1,023. Saving checks the option list, then the H limit, then existing users, and writes only
 * after all three pass. The read functions accept a missing or unusable setting and answer 5,000
 * for it.
 */
#include "db/user_capacity.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "db/settings.h"

namespace veko::db {
namespace {

bool is_option(std::int64_t v) { return std::ranges::find(USER_CAPACITY_OPTIONS, v) != USER_CAPACITY_OPTIONS.end(); }

// The separator goes in front of a name once out has text, so A and B give "A、B" with nothing
// trailing.
std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "、") + n;
  return out;
}

// Expects o.first to hold at most five numbers, as check_capacity_fits_users fills it; the "…"
// shows that count is larger than the list. Users 5001 and 5002 read as "#5001、#5002".
std::string overflow_message(const CapacityOverflow& o, std::int64_t capacity) {
  std::string numbers;
  for (auto n : o.first) numbers += fmt::format("{}#{}", numbers.empty() ? "" : "、", n);
  return fmt::format("有 {} 位人員的用戶位置超過 {}（{}{}），請先改到 {} 以內再調整；系統不會自動搬動人員",
                     o.count, capacity, numbers, o.count > 5 ? "…" : "", capacity);
}

}  // namespace

Result<std::vector<std::string>> h_series_names(Connection& conn) {
  std::vector<std::string> names;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name FROM configured_devices WHERE retired_at IS NULL "
                                        "AND model='H' ORDER BY name"));
  VEKO_TRY(st.each_row([&](Statement& s) { names.push_back(s.text(0)); }));
  return names;
}

std::int64_t configured_user_capacity(Connection& conn) {
  auto v = read_setting(conn, "user_capacity");
  if (!v || !*v) return 5000;
  std::int64_t n = 0;
  const std::string& s = **v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use, so "5000x" yields 5000 with end short
  // of the text; comparing end rejects it. A clean "6000" is rejected by is_option.
  if (ec != std::errc{} || end != s.data() + s.size() || !is_option(n)) return 5000;
  return n;
}

std::int64_t effective_user_capacity(Connection& conn) {
  auto names = h_series_names(conn);
  // This function returns a plain number and cannot report an error, so a failed device query is
  // handled like an empty list.
  if (names && !names->empty()) return kHSeriesCapacity;
  return configured_user_capacity(conn);
}

Result<CapacityOverflow> check_capacity_fits_users(Connection& conn, std::int64_t capacity) {
  CapacityOverflow o;
  // The comparison is strict: with a capacity of 1023, user 1023 fits and user 1024 is counted.
  VEKO_TRY_ASSIGN(o.count, conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE user_no>?1",
                                                          capacity));
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no FROM users WHERE user_no>?1 ORDER BY user_no LIMIT 5"));
  st.bind(1, capacity);
  VEKO_TRY(st.each_row([&](Statement& s) { o.first.push_back(s.int64(0)); }));
  return o;
}

Result<void> save_user_capacity(Connection& conn, std::int64_t capacity) {
  if (!is_option(capacity)) return fail("請選擇 1,023、5,000、10,000 或 16,000");
  VEKO_TRY_ASSIGN(auto names, h_series_names(conn));
  if (!names.empty() && capacity != kHSeriesCapacity)
    return fail(fmt::format("系統有 H 系列卡機（{}），上限固定 1,023", join_names(names)));
  VEKO_TRY_ASSIGN(auto overflow, check_capacity_fits_users(conn, capacity));
  if (overflow.count > 0) return fail(overflow_message(overflow, capacity));
  // The number is stored as decimal text, the form configured_user_capacity parses back.
  VEKO_TRY(conn.execute("INSERT INTO app_settings(key,value) VALUES(?1,?2) "
                        "ON CONFLICT(key) DO UPDATE SET value=?2",
                        "user_capacity", std::to_string(capacity)));
  return {};
}

Result<std::string> capacity_status(Connection& conn, bool aba10) {
  VEKO_TRY_ASSIGN(auto names, h_series_names(conn));
  VEKO_TRY_ASSIGN(auto max_user, conn.query_value<std::int64_t>("SELECT COALESCE(MAX(user_no),0) FROM users"));
  nlohmann::json j;  // members sorted by name
  j["ok"] = true;
  j["value"] = configured_user_capacity(conn);
  // Reuses the names already read; unlike in effective_user_capacity, a failed device query has
  // ended the call by now.
  j["effective"] = names.empty() ? configured_user_capacity(conn) : kHSeriesCapacity;
  j["options"] = USER_CAPACITY_OPTIONS;
  j["h_devices"] = names;
  j["max_user_no"] = max_user;
  j["card_format"] = aba10 ? "aba10" : "wg34";
  return j.dump();
}

}  // namespace veko::db
