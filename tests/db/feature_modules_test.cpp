/*
 * Checks how stored settings decide which feature modules are on, which module an API path belongs
 * to, and how many users the system may hold. The database tests share a fixture that opens a new
 * database in a temporary directory, writes raw settings and user rows, and reads them back
 * through the loaders. The save functions are checked for the exact message they return and for
 * what stays stored after a refusal. Rows build up inside a test, so the order of its steps
 * matters.
 */
#include "db/feature_modules.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/user_capacity.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

class FeatureSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
  }
  Connection& conn() { return *conn_; }
  // A failed ASSERT_TRUE in here returns from this helper only; the calling test carries on with
  // the setting unchanged.
  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(conn().execute("INSERT INTO app_settings(key,value) VALUES(?1,?2) "
                               "ON CONFLICT(key) DO UPDATE SET value=?2",
                               key, value));
  }
  void add_user(std::int64_t user_no, std::string_view kind = "staff") {
    ASSERT_TRUE(conn().execute("INSERT INTO users(user_no,name,person_kind) VALUES(?1,'x',?2)", user_no, kind));
  }

  test::TempDir dir_;
  // Declared after dir_, so the connection is destroyed before the directory object that holds its
  // file.
  std::optional<Connection> conn_;
};

TEST_F(FeatureSettingsTest, StoredValuesLoadOnlyInTheirExactForms) {
  EXPECT_EQ(*load_feature_modules(conn()), (FeatureModules{"company", true, true, false, false, false}));
  // All cases run on one database, so each expected value includes the rows set before it. "off"
  // for attendance takes payroll down too, while unknown words such as "no" or "yes" leave the
  // default in place. The "member" scenario turns members on until module_members is stored as
  // "off".
  struct Case {
    const char* key;
    const char* value;
    FeatureModules expected;
  } cases[] = {
      {"module_attendance", "no", {"company", true, true, false, false, false}},
      {"module_attendance", "off", {"company", false, false, false, false, false}},
      {"module_cameras", "yes", {"company", false, false, false, false, false}},
      {"module_cameras", "on", {"company", false, false, false, false, true}},
      {"usage_scenario", "hospital", {"company", false, false, false, false, true}},
      {"usage_scenario", "member", {"member", false, false, true, false, true}},
      {"module_members", "off", {"member", false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    set(c.key, c.value);
    EXPECT_EQ(*load_feature_modules(conn()), c.expected) << c.key << "=" << c.value;
  }
}

TEST_F(FeatureSettingsTest, MembersSwitchOnWithTheFirstMemberUntilAChoiceIsStored) {
  add_user(1, "member");
  EXPECT_TRUE(load_feature_modules(conn())->members);
  // The summary compares effective states, not stored rows: members reads on->off although nothing
  // was stored for it, because user 1 had switched it on.
  auto saved = save_feature_modules(conn(), "company", true, true, false, false, false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "scenario=company->company; attendance=on->on; payroll=on->on; members=on->off; "
                    "mobile_keys=off->off; cameras=off->off");
  EXPECT_FALSE(load_feature_modules(conn())->members);
}

TEST_F(FeatureSettingsTest, SaveRefusesWithoutWriting) {
  struct Case {
    const char* scenario;
    bool attendance, payroll;
    const char* message;
  } cases[] = {
      {"hospital", true, true, "使用情境只能是公司企業、社區大樓、旅宿飯店或會員場館"},
      {"company", false, true, "薪資需要考勤資料；請先開啟考勤，再開啟薪資"},
  };
  for (const auto& c : cases) {
    auto r = save_feature_modules(conn(), c.scenario, c.attendance, c.payroll, false, false, false);
    ASSERT_FALSE(r) << c.scenario;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(*conn().query_value<std::int64_t>("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'module_%'"), 0);
}

TEST(FeatureRoutes, APathBelongsToAModuleAtItsPrefixOrBelowIt) {
  struct Case {
    const char* path;
    const char* module;
  } cases[] = {
      {"/api/attendance", "attendance"},     {"/api/attendance/days?x=1", "attendance"},
      {"/api/attendancex", ""},              {"/api/self/payslip", "payroll"},
      {"/api/self/payslips/3", "payroll"},   {"/api/mobile-keys", "mobile_keys"},
      {"/api/devices", ""},
  };
  for (const auto& c : cases) {
    // Null means no module. "/api/attendancex" must give null, so a plain string prefix is not
    // enough; the match has to end at a path segment.
    const FeatureModule* m = module_for_route(c.path);
    EXPECT_EQ(m ? std::string(m->name) : std::string(), c.module) << c.path;
  }
}

TEST_F(FeatureSettingsTest, CapacityIsFixedByHSeriesAndNeverStrandsPeople) {
  EXPECT_EQ(effective_user_capacity(conn()), 5000);
  set("user_capacity", "12345");
  // 12345 is not one of the four choices, so the stored value is ignored and 5000 applies.
  EXPECT_EQ(configured_user_capacity(conn()), 5000);
  ASSERT_TRUE(conn().execute("INSERT INTO configured_devices(device_key,address,node,name,model) "
                             "VALUES('10.0.0.9@1','10.0.0.9',1,'大門','H'),('10.0.0.8@1','10.0.0.8',1,'後門','H')"));
  EXPECT_EQ(effective_user_capacity(conn()), 1023);
  auto refused = save_user_capacity(conn(), 10000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "系統有 H 系列卡機（大門、後門），上限固定 1,023");
  EXPECT_TRUE(save_user_capacity(conn(), 1023));

  ASSERT_TRUE(conn().execute("DELETE FROM configured_devices"));
  // Eight users, 5001 to 5008, lie above 5000. The refusal counts all eight but names only the
  // first five.
  for (std::int64_t n = 5001; n <= 5008; ++n) add_user(n);
  set("user_capacity", "10000");
  auto lowered = save_user_capacity(conn(), 5000);
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().message, "有 8 位人員的用戶位置超過 5000（#5001、#5002、#5003、#5004、#5005…），"
                                     "請先改到 5000 以內再調整；系統不會自動搬動人員");
  EXPECT_EQ(configured_user_capacity(conn()), 10000);
  // 2000 would strand the same eight users, yet the message is about the choices: the value is
  // checked before the people.
  auto bad = save_user_capacity(conn(), 2000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "請選擇 1,023、5,000、10,000 或 16,000");
}

}  // namespace
}  // namespace veko::db
