#include "db/feature_modules.h"

#include <map>

namespace veko::db {

Result<FeatureModules> load_feature_modules(Connection& conn) {
  std::map<std::string, std::string, std::less<>> stored;
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "SELECT key,value FROM app_settings WHERE key IN ('usage_scenario','module_attendance',"
      "'module_payroll','module_members','module_mobile_keys','module_cameras')"));
  VEKO_TRY(st.each_row([&](Statement& row) { stored[row.text(0)] = row.text(1); }));

  FeatureModules m;
  if (auto it = stored.find("usage_scenario"); it != stored.end() &&
      (it->second == "company" || it->second == "community" || it->second == "lodging" || it->second == "member"))
    m.scenario = it->second;
  const bool company = m.scenario == "company";
  auto flag = [&](std::string_view key, bool fallback) {
    auto it = stored.find(key);
    return it == stored.end() ? fallback : it->second == "on" || it->second == "1";
  };
  m.attendance = flag("module_attendance", company);
  m.payroll = flag("module_payroll", company);
  bool has_members = m.scenario == "member";
  if (!has_members && !stored.contains("module_members")) {
    VEKO_TRY_ASSIGN(has_members, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE person_kind='member')"));
  }
  m.members = flag("module_members", has_members);
  m.mobile_keys = flag("module_mobile_keys", false);
  m.cameras = flag("module_cameras", false);
  return m;
}

}  // namespace veko::db
