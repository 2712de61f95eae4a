// The usage scenario and modules, the user capacity and the card display format,
// saved through the real local router.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http/route_fixture.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Saves site-wide settings through the router as the administrator, then checks three places: the
// answer, the app_settings rows and the audit rows. The helpers fold many rows into one string, so
// a single comparison covers order, content and number. Later saves build on what earlier ones in
// the same test stored, so the order of the posts matters.
class SiteSettings : public test::RouteTest {
 protected:
  // The inner query sorts by key before the values are joined, which gives the text a fixed order
  // to compare.
  std::string modules() {
    return one(
        "SELECT group_concat(key||'='||value,' ') FROM (SELECT key,value FROM app_settings WHERE key='usage_scenario' "
        "OR key LIKE 'module_%' ORDER BY key)");
  }
  // Joins the targets of one action, oldest first; two saves read as "aba10 | wg34".
  std::string audit(const std::string& action) {
    return one("SELECT group_concat(target,' | ') FROM (SELECT target FROM auth_audit WHERE action='" + action +
               "' ORDER BY id)");
  }
  // Checks the status here and returns the body, leaving only the message for the caller.
  json refused(std::string_view path, const std::string& form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "400 Bad Request") << form << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(SiteSettings, MemberScenarioAloneTurnsMembersOnAndKeepsUnsentSwitches) {
  // Gives the second save something to change: attendance and payroll start on and must go off
  // with the member scenario, while mobile_keys=on and cameras=off must survive not being sent.
  post("/api/modules/save", "scenario=company&attendance=on&payroll=on&mobile_keys=on&cameras=off");
  EXPECT_EQ(post("/api/modules/save", "scenario=member")["msg"], "使用情境與功能已儲存");
  EXPECT_EQ(modules(),
            "module_attendance=off module_cameras=off module_members=on module_mobile_keys=on module_payroll=off "
            "usage_scenario=member");
  // One row per save, holding the change detail.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='modules_save' AND outcome='saved'"), "2");
  // The detail lists unchanged switches too, such as mobile_keys=on->on.
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='modules_save' ORDER BY id DESC LIMIT 1"),
            "scenario=company->member; attendance=on->off; payroll=on->off; members=off->on; "
            "mobile_keys=on->on; cameras=off->off");
  auto me = get(admin_, "/api/auth/me");
  EXPECT_EQ(me["modules"]["scenario"], "member");
}

// Turning attendance on makes the default group when none is live, and only then.
TEST_F(SiteSettings, AttendanceSwitchedOnBootstrapsTheDefaultGroupOnce) {
  post("/api/modules/save", "scenario=company&attendance=off");
  // Leaves no group at all, so the next save both switches attendance on and finds none live.
  exec("DELETE FROM attendance_group_history; DELETE FROM attendance_groups;");
  const std::string count = "SELECT COUNT(*) FROM attendance_groups WHERE name='全公司預設考勤組'";
  post("/api/modules/save", "scenario=company&attendance=on");
  EXPECT_EQ(one(count), "1");
  // Saving "on" again and a full off and on cycle both find the group already there, so the count
  // stays at one.
  post("/api/modules/save", "scenario=company&attendance=on");
  post("/api/modules/save", "scenario=company&attendance=off");
  post("/api/modules/save", "scenario=company&attendance=on");
  EXPECT_EQ(one(count), "1");
}

TEST_F(SiteSettings, RefusedModuleSavesChangeNothing) {
  // A known starting state with attendance off; this save also accounts for the single audit row
  // counted at the end.
  post("/api/modules/save", "scenario=community&attendance=off&members=off");
  const std::string before = modules();
  // The first case fails because attendance is stored as off and the form does not turn it on. A
  // form without a scenario gets the same answer as one with an unknown scenario.
  struct Case {
    const char* form;
    const char* msg;
  } cases[] = {
      {"scenario=company&payroll=on", "薪資需要考勤資料；請先開啟考勤，再開啟薪資"},
      {"scenario=school&attendance=on", "使用情境只能是公司企業、社區大樓、旅宿飯店或會員場館"},
      {"attendance=on", "使用情境只能是公司企業、社區大樓、旅宿飯店或會員場館"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refused("/api/modules/save", c.form)["msg"], c.msg) << c.form;
    EXPECT_EQ(modules(), before) << c.form;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='modules_save'"), "1");
}

TEST_F(SiteSettings, CapacityValueMustBeOneOfTheFourPlainNumbers) {
  EXPECT_EQ(get(admin_, "/api/settings/capacity"),
            json::parse(R"({"card_format":"wg34","effective":5000,"h_devices":[],"max_user_no":0,"ok":true,
                            "options":[1023,5000,10000,16000],"value":5000})"));
  // 4294972296 is 2^32 + 5000, so a parser that cut it to 32 bits would take it for the allowed
  // 5000. 1024 is one above an allowed value.
  for (const char* form : {"", "value=", "value=abc", "value=5000x", "value=-5000", "value=4294972296", "value=1024"})
    EXPECT_EQ(refused("/api/settings/capacity/save", form)["msg"], "請選擇 1,023、5,000、10,000 或 16,000") << form;
  // %2B decodes to a plus sign; "+10000" is accepted and stored without it.
  EXPECT_EQ(post("/api/settings/capacity/save", "value=%2B10000")["msg"], "卡機人數上限已設為 10000");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='user_capacity'"), "10000");
  EXPECT_EQ(audit("user_capacity_save"), "10000");
}

TEST_F(SiteSettings, HSeriesControllerFixesTheCapacity) {
  exec("INSERT INTO configured_devices(device_key,address,node,name,model) VALUES"
       "('127.0.0.9:1621@1','127.0.0.9:1621',1,'後門','H'),('127.0.0.9:1621@2','127.0.0.9:1621',2,'側門','H'),"
       "('127.0.0.9:1621@3','127.0.0.9:1621',3,'舊門','H')");
  // A retired controller must no longer count, so 舊門 is absent from both the message and the list
  // below.
  exec("UPDATE configured_devices SET retired_at='2026-01-01' WHERE name='舊門'");
  // The names come in sorted order, not in the order they were inserted.
  EXPECT_EQ(refused("/api/settings/capacity/save", "value=5000")["msg"], "系統有 H 系列卡機（側門、後門），上限固定 1,023");
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key='user_capacity'"), "0");
  // The fixed limit itself can still be saved while H controllers are present.
  post("/api/settings/capacity/save", "value=1023");
  auto status = get(admin_, "/api/settings/capacity");
  EXPECT_EQ(status["effective"], 1023);
  EXPECT_EQ(status["value"], 1023);
  EXPECT_EQ(status["h_devices"], json::parse(R"(["側門","後門"])"));
}

TEST_F(SiteSettings, CardDisplayIsAbaOnlyForOne) {
  EXPECT_EQ(post("/api/settings/card_display/save", "aba=1")["msg"], "卡號格式已改為 ABA 卡號「32Bit」");
  EXPECT_EQ(get(admin_, "/api/settings/capacity")["card_format"], "aba10");
  // Anything but a plain "1" is not an error here; "true" selects WG34.
  EXPECT_EQ(post("/api/settings/card_display/save", "aba=true")["msg"], "卡號格式已改為 WG34「場碼:卡號」");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='card_display_format'"), "wg34");
  EXPECT_EQ(audit("card_display_save"), "aba10 | wg34");
}

TEST_F(SiteSettings, DeniedModulesItemRefusesTheSavesButNotTheRead) {
  // Holds the system permission but is denied the system.modules item, so reading works while the
  // saves do not.
  auto viewer = test::sign_in_account(server_, "settings-viewer", {"system"}, {"system.modules"});
  EXPECT_EQ(viewer.get("/api/settings/capacity").status, "200 OK");
  // One form carries a valid field for each of the three routes, so the 403 cannot come from a bad
  // value.
  for (const char* path : {"/api/modules/save", "/api/settings/capacity/save", "/api/settings/card_display/save"})
    EXPECT_EQ(viewer.post(path, "scenario=company&value=5000&aba=1").status, "403 Forbidden") << path;
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key IN ('user_capacity','card_display_format')"), "0");
}

TEST_F(SiteSettings, ParamsReadIsOnRecordFirst) {
  (void)admin_.get("/api/params?device=127.0.0.9:1621@1&x=1");
  (void)admin_.get("/api/params/extra?device=1");
  // Only the exact path is recorded, with its query string; the longer /api/params/extra leaves no
  // row.
  EXPECT_EQ(audit("request"), "/api/params?device=127.0.0.9:1621@1&x=1");
  // Makes just the audit insert of a request fail. The read must then answer 503 instead of going
  // ahead without a record.
  exec("CREATE TRIGGER no_audit BEFORE INSERT ON auth_audit WHEN NEW.action='request' "
       "BEGIN SELECT RAISE(ABORT,'full'); END");
  auto r = admin_.get("/api/params?device=1");
  EXPECT_EQ(r.status, "503 Service Unavailable");
  EXPECT_EQ(json::parse(r.body)["msg"], "無法保存操作紀錄，未執行操作");
}

}  // namespace
}  // namespace veko::web
