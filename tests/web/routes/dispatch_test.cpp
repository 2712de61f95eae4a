// Feature-module refusals of the dispatch chain and the legacy-import allowance.
#include <gtest/gtest.h>

#include "db/feature_modules.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"
#include "web/routes/dispatch.h"

namespace veko {
namespace {

TEST(Dispatch, SwitchedOffModulesRefuseTheirPaths) {
  // The scenario name comes first and the module switches follow by position, so a reordering of
  // the struct's members would silently change what these two lines mean.
  db::FeatureModules all_off{"lodging", false, false, false, false, false};
  db::FeatureModules all_on{"company", true, true, true, true, true};
  struct Case {
    std::string target;
    // An empty value means the path belongs to no module and passes even with everything off.
    // /api/attendance-extra is such a case: a module's path matches whole segments, not a bare
    // text prefix, and a query string does not affect the match.
    std::optional<std::string> message;  // with every module off
  } cases[] = {
      {"/api/attendance", "考勤功能未啟用；請到「設定 → 一般與外觀」開啟"},
      {"/api/attendance/days?x=1", "考勤功能未啟用；請到「設定 → 一般與外觀」開啟"},
      {"/api/attendance-extra", std::nullopt},
      {"/api/self/payslips", "薪資功能未啟用；請到「設定 → 一般與外觀」開啟"},
      {"/api/self/payslip/3", "薪資功能未啟用；請到「設定 → 一般與外觀」開啟"},
      {"/api/members/qr", "會員功能未啟用；請到「設定 → 一般與外觀」開啟"},
      {"/api/mobile-keys", "住戶手機鑰匙功能未啟用；請到「設定 → 一般與外觀」開啟"},
      {"/api/cameras/list", "攝影機與影像抓拍功能未啟用；請到「設定 → 一般與外觀」開啟"},
      {"/api/people", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is turned into an optional string so that one comparison covers both the text and
    // its absence.
    auto got = web::module_off_message(all_off, c.target);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.message) << c.target;
    EXPECT_FALSE(web::module_off_message(all_on, c.target).has_value()) << c.target;
  }
}

// The first row is allowed, and each refused row differs from it in one point: attendance on,
// people false, GET instead of POST, or another legacy path.
TEST(Dispatch, LegacyImportAllowance) {
  struct Case {
    bool attendance_on, people;
    std::string method, target;
    bool allowed;
  } cases[] = {
      {false, true, "POST", "/api/legacy/folder/preview", true},
      {false, true, "POST", "/api/legacy/install/apply?x=1", true},
      {true, true, "POST", "/api/legacy/folder/preview", false},
      {false, false, "POST", "/api/legacy/folder/preview", false},
      {false, true, "GET", "/api/legacy/folder/preview", false},
      {false, true, "POST", "/api/legacy/backups/import", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web::legacy_import_allowed(c.attendance_on, c.people, c.method, c.target), c.allowed) << c.target;
}

TEST(Dispatch, FeatureModulesFollowTheScenarioUnlessStored) {
  // Declared before conn, so the connection is destroyed first and the directory after it.
  test::TempDir dir;
  const std::string path = dir.file("m.sqlite");
  auto conn = db::open_database(path);
  ASSERT_TRUE(conn.has_value());
  struct Case {
    // Rows four and five differ only in module_attendance, yet payroll changes too: without
    // attendance there is no payroll. The last row shows that the reverse does not hold. An
    // unknown scenario falls back to company.
    std::vector<std::pair<std::string, std::string>> settings;
    std::string scenario;
    bool attendance, payroll, members;
  } cases[] = {
      {{}, "company", true, true, false},
      {{{"usage_scenario", "member"}}, "member", true, true, true},
      {{{"usage_scenario", "unknown"}}, "company", true, true, false},
      {{{"usage_scenario", "community"}, {"module_attendance", "on"}}, "community", true, true, false},
      {{{"usage_scenario", "community"}, {"module_attendance", "off"}}, "community", false, false, false},
      {{{"usage_scenario", "company"}, {"module_payroll", "off"}}, "company", true, false, false},
  };
  for (const auto& c : cases) {
    // All rows share one database. Without this, module_attendance=off from the fifth row would
    // still apply in the sixth, which expects attendance on.
    ASSERT_TRUE(conn->execute("DELETE FROM app_settings").has_value());
    for (const auto& [k, v] : c.settings) ASSERT_TRUE(db::write_setting(*conn, k, v).has_value());
    auto m = db::load_feature_modules(*conn);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->scenario, c.scenario);
    EXPECT_EQ(m->attendance, c.attendance) << c.scenario;
    EXPECT_EQ(m->payroll, c.payroll) << c.scenario;
    EXPECT_EQ(m->members, c.members) << c.scenario;
  }
}

}  // namespace
}  // namespace veko
