/*
 * Keeps the optional modules and the usage scenario as rows of app_settings, and finds which
 * module owns a web path. kModules ties each module to its setting key, route prefixes, refusal
 * text and the FeatureModules field that switches it. Loading starts from the struct's defaults,
 * lays the stored rows over them and then settles payroll and members, which depend on other data.
 * Saving refuses bad combinations first, loads the previous state and then writes six rows one by
 * one, so they are atomic only inside a caller's transaction.
 */
#include "db/feature_modules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace veko::db {
namespace {

constexpr std::array<std::string_view, 4> kScenarios = {"company", "community", "lodging", "member"};

constexpr std::array<std::string_view, 1> kAttendanceRoutes = {"/api/attendance"};
// A prefix matches only at a "/" boundary, so "/api/self/payslip" does not cover
// "/api/self/payslips" and both are listed.
constexpr std::array<std::string_view, 3> kPayrollRoutes = {"/api/payroll", "/api/self/payslips",
                                                            "/api/self/payslip"};
constexpr std::array<std::string_view, 1> kMembersRoutes = {"/api/members"};
constexpr std::array<std::string_view, 1> kMobileKeyRoutes = {"/api/mobile-keys"};
constexpr std::array<std::string_view, 1> kCameraRoutes = {"/api/cameras"};

// The views and spans point at static constants, so pointers handed out by module_for_route stay
// valid while the program runs.
const std::array<FeatureModule, 5> kModules = {{
    {"attendance", "module_attendance", "", kAttendanceRoutes,
     "考勤功能未啟用；請到「設定 → 一般與外觀」開啟", [](const FeatureModules& m) { return m.attendance; },
     "attendance", "", true},
    {"payroll", "module_payroll", "attendance", kPayrollRoutes,
     "薪資功能未啟用；請到「設定 → 一般與外觀」開啟", [](const FeatureModules& m) { return m.payroll; },
     "payroll", "", false},
    {"members", "module_members", "", kMembersRoutes, "會員功能未啟用；請到「設定 → 一般與外觀」開啟",
     [](const FeatureModules& m) { return m.members; }, "members", "", false},
    {"mobile_keys", "module_mobile_keys", "", kMobileKeyRoutes,
     "住戶手機鑰匙功能未啟用；請到「設定 → 一般與外觀」開啟",
     [](const FeatureModules& m) { return m.mobile_keys; }, "", "", false},
    {"cameras", "module_cameras", "", kCameraRoutes,
     "攝影機與影像抓拍功能未啟用；請到「設定 → 一般與外觀」開啟",
     [](const FeatureModules& m) { return m.cameras; }, "", "", false},
}};

bool is_scenario(std::string_view s) { return std::ranges::find(kScenarios, s) != kScenarios.end(); }

const char* on_off(bool v) { return v ? "on" : "off"; }

// Applies the stored rows; returns the raw `module_members` value when present.
std::optional<std::string> apply_settings(Connection& conn, FeatureModules& m) {
  std::optional<std::string> members;
  auto st = conn.prepare(
      "SELECT key,value FROM app_settings WHERE key IN ('usage_scenario','module_attendance',"
      "'module_payroll','module_members','module_mobile_keys','module_cameras')");
  // A failed prepare leaves the defaults in place; a failed step below likewise ends the loop and
  // keeps the rows applied so far.
  if (!st) return members;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    const std::string key = st->text(0), value = st->text(1);
    // "company" is already the default, so skipping it changes nothing; an unknown scenario is
    // ignored.
    if (key == "usage_scenario" && value != "company" && is_scenario(value)) m.scenario = value;
    // Attendance and payroll are on unless the row says "off", while mobile keys and cameras are
    // off unless it says "on". A value such as "yes" therefore leaves attendance on and cameras
    // off.
    if (key == "module_attendance") m.attendance = value != "off";
    if (key == "module_payroll") m.payroll = value != "off";
    if (key == "module_mobile_keys") m.mobile_keys = value == "on";
    if (key == "module_cameras") m.cameras = value == "on";
    if (key == "module_members") members = value;
  }
  return members;
}

}  // namespace

std::span<const FeatureModule> feature_module_table() { return kModules; }

bool route_belongs_to(const FeatureModule& module, std::string_view path) {
  // Without a '?', find returns npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  return std::ranges::any_of(module.route_prefixes, [&](std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() &&
                              path[prefix.size()] == '/');
  });
}

const FeatureModule* module_for_route(std::string_view path) {
  for (const auto& m : kModules)
    if (route_belongs_to(m, path)) return &m;
  return nullptr;
}

Result<FeatureModules> load_feature_modules(Connection& conn) {
  FeatureModules m;
  const auto members = apply_settings(conn, m);
  // The dependency is applied on load too, so a stored payroll "on" has no effect while attendance
  // is off.
  if (!m.attendance) m.payroll = false;
  // An explicit row decides. Without one, the "member" scenario turns members on; otherwise one
  // existing user of kind 'member' is enough, and a failed query counts as off.
  if (members) {
    m.members = *members != "off";
  } else if (m.scenario == "member") {
    m.members = true;
  } else {
    auto any = conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE person_kind='member')");
    m.members = any && *any;
  }
  return m;
}

Result<std::string> save_feature_modules(Connection& conn, std::string_view scenario, bool attendance,
                                         bool payroll, bool members, bool mobile_keys, bool cameras) {
  if (!is_scenario(scenario)) return fail("使用情境只能是公司企業、社區大樓、旅宿飯店或會員場館");
  if (payroll && !attendance) return fail("薪資需要考勤資料；請先開啟考勤，再開啟薪資");
  // Must be read before the writes, since it supplies the left side of each "old->new" pair. These
  // are effective values: payroll shows as off if attendance was off, whatever its row held.
  VEKO_TRY_ASSIGN(const FeatureModules before, load_feature_modules(conn));
  const std::array<std::pair<std::string_view, std::string_view>, 6> writes = {{
      {"usage_scenario", scenario},
      {"module_attendance", on_off(attendance)},
      {"module_payroll", on_off(payroll)},
      {"module_members", on_off(members)},
      {"module_mobile_keys", on_off(mobile_keys)},
      {"module_cameras", on_off(cameras)},
  }};
  for (const auto& [key, value] : writes) {
    VEKO_TRY(conn.execute("INSERT INTO app_settings(key,value) VALUES(?1,?2)\n"
                          "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                          key, value));
  }
  return fmt::format(
      "scenario={}->{}; attendance={}->{}; payroll={}->{}; members={}->{}; mobile_keys={}->{}; "
      "cameras={}->{}",
      before.scenario, scenario, on_off(before.attendance), on_off(attendance), on_off(before.payroll),
      on_off(payroll), on_off(before.members), on_off(members), on_off(before.mobile_keys),
      on_off(mobile_keys), on_off(before.cameras), on_off(cameras));
}

std::string feature_modules_json(const FeatureModules& m) {
  // ordered_json keeps insertion order, so the keys come out in the order they are set here.
  nlohmann::ordered_json j;
  j["scenario"] = m.scenario;
  j["attendance"] = m.attendance;
  j["payroll"] = m.payroll;
  j["members"] = m.members;
  j["mobile_keys"] = m.mobile_keys;
  j["cameras"] = m.cameras;
  j["cameras_supported"] = true;
  return j.dump();
}

}  // namespace veko::db
