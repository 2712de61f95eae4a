// The first-run wizard's progress and site basics through the real local router.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http/route_fixture.h"
#include "support/temp_dir.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Helpers shared by the wizard tests. Expectations compare the exact text of response bodies, the
// settings row and the audit trail, so a change in key order or spacing fails them as surely as a
// wrong value.
class WizardRoutes : public test::RouteTest {
 protected:
  // Returns the raw JSON text of the saved progress, unparsed, so key order and spacing are part
  // of what gets compared.
  std::string stored() { return one("SELECT value FROM app_settings WHERE key='setup_wizard_state_v1'"); }
  // Joins the audit targets of one action with " | " in id order. The ordering sits in the inner
  // query because group_concat takes rows as they are fed to it. The action is pasted into the
  // SQL, so pass plain literals.
  std::string audits(const std::string& action) {
    return one("SELECT group_concat(target,' | ') FROM (SELECT target FROM auth_audit WHERE action='" + action +
               "' ORDER BY id)");
  }
  test::RawResponse save(const std::string& body) { return admin_.post("/api/setup-wizard/state", body); }
  // A JSON object without "msg" gives back the whole body, so a failed comparison prints what the
  // server really said.
  std::string msg(const test::RawResponse& r) { return json::parse(r.body, nullptr, false).value("msg", r.body); }
  // The unit may be a multi-byte character or a run of percent escapes, so n counts characters,
  // not bytes.
  std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  }
};

TEST_F(WizardRoutes, NewDatabaseStartsAtStepOne) {
  auto r = admin_.get("/api/setup-wizard/state");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, R"({"completed":false,"step":1,"data":{}})");
  EXPECT_EQ(get(admin_, "/api/auth/me")["setup_wizard_completed"], false);
  EXPECT_EQ(admin_.get("/api/setup-wizard/detect-701").body,
            R"({"client_detected":false,"client_path":"","server_detected":false,"server_path":""})");
}

TEST_F(WizardRoutes, SavedStateKeepsDataSortedAndCompletesOnTheLastStep) {
  // The input has spaces and puts wizard_version before company_name. The stored form is compact
  // with the keys of "data" sorted, while completed, step and data keep that fixed order.
  auto r = save(R"({ "completed": true, "step": 3, "data": {"wizard_version": "2", "company_name": "東區"} })");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  EXPECT_EQ(msg(r), "設定進度已儲存");
  EXPECT_EQ(stored(), R"({"completed":true,"step":3,"data":{"company_name":"東區","wizard_version":"2"}})");
  EXPECT_EQ(get(admin_, "/api/auth/me")["setup_wizard_completed"], true);
  // The record is replaced whole.
  ASSERT_EQ(save(R"({"completed":false,"step":2,"data":{"import_done":"none"}})").status, "200 OK");
  EXPECT_EQ(admin_.get("/api/setup-wizard/state").body, R"({"completed":false,"step":2,"data":{"import_done":"none"}})");
  // One audit row per accepted save, oldest first.
  EXPECT_EQ(audits("setup_wizard_save"), "step=3; completed=true | step=2; completed=false");
}

TEST_F(WizardRoutes, RefusedStatesChangeNothing) {
  // The wrapper {"legacy_client_path":""} takes 25 bytes, so 16384 - 25 letters bring the compact
  // data to exactly 16384 bytes, the largest size accepted. The refused twin further down has one
  // letter more.
  const std::string big_ok = R"({"legacy_client_path":")" + std::string(16384 - 25, 'a') + "\"}";
  ASSERT_EQ(json::parse(big_ok).dump().size(), 16384u);
  ASSERT_EQ(save(R"({"completed":false,"step":2,"data":)" + big_ok + "}").status, "200 OK");
  // Taken after the one save that succeeds; each refusal below must leave this text as it is.
  const std::string before = stored();
  const std::string big = R"({"legacy_client_path":")" + std::string(16384 - 24, 'a') + "\"}";
  // Steps 0 and 4 get the range message, while 300 and -1 count as malformed data, like a missing,
  // extra or wrongly typed field. A repeated key is refused both at the top level and inside
  // "data", instead of letting the last one win.
  struct Case {
    std::string body;
    const char* msg;
  } cases[] = {
      {R"({"completed":false,"step":0,"data":{}})", "設定步驟必須介於 1 到 3"},
      {R"({"completed":false,"step":4,"data":{}})", "設定步驟必須介於 1 到 3"},
      {R"({"completed":false,"step":1,"data":[]})", "設定內容格式無效"},
      {R"({"completed":false,"step":1,"data":{"admin_password":"x"}})", "設定進度含有不支援或敏感欄位；只接受精靈設定項目"},
      {R"({"completed":false,"step":1,"data":{"company_name":5}})", "設定進度含有不支援或敏感欄位；只接受精靈設定項目"},
      {R"({"completed":false,"step":1,"data":)" + big + "}", "設定內容超過 16 KB"},
      {R"({"completed":true,"step":2,"data":{}})", "完成設定前請先到最後一步"},
      {R"({"completed":false,"step":1,"data":{},"extra":1})", "設定資料格式無效"},
      {R"({"completed":false,"step":300,"data":{}})", "設定資料格式無效"},
      {R"({"completed":false,"step":-1,"data":{}})", "設定資料格式無效"},
      {R"({"completed":"true","step":3,"data":{}})", "設定資料格式無效"},
      {R"({"completed":false,"step":1})", "設定資料格式無效"},
      {R"({"completed":false,"step":1,"step":3,"data":{}})", "設定資料格式無效"},
      {R"({"completed":false,"step":1,"data":{"import_done":"","import_done":"none"}})", "設定資料格式無效"},
      {"step=3", "設定資料格式無效"},
  };
  for (const auto& c : cases) {
    auto r = save(c.body);
    // The cut to 80 bytes keeps the 16 KB body out of the failure output.
    EXPECT_EQ(r.status, "400 Bad Request") << c.body.substr(0, 80);
    EXPECT_EQ(msg(r), c.msg) << c.body.substr(0, 80);
  }
  EXPECT_EQ(stored(), before);
  // The single row belongs to the accepted save at the top, so refusals leave no audit entry.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='setup_wizard_save'"), "1");
}

TEST_F(WizardRoutes, UnreadableStoredStateGetsNoAnswer) {
  // The planted JSON parses but lacks "data". UPDATE changes existing rows only, so this relies on
  // the key being in the table before any save.
  exec(R"(UPDATE app_settings SET value='{"completed":true,"step":3}' WHERE key='setup_wizard_state_v1')");
  auto r = admin_.get("/api/setup-wizard/state");
  // An empty status means no response line came back at all, as opposed to an error status.
  EXPECT_EQ(r.status, "");
  // The account route still answers; it leaves the flag out rather than reporting false.
  EXPECT_FALSE(get(admin_, "/api/auth/me").contains("setup_wizard_completed"));
}

TEST_F(WizardRoutes, CompanyNameIsTrimmedAndCountedInCharacters) {
  // One hundred characters are 300 bytes in UTF-8, so a limit counted in bytes would refuse this
  // name.
  const std::string hundred = repeat("東", 100);
  // %E3%80%80 is the ideographic space and + a form-encoded blank; both are trimmed. The cutoff
  // 4:30 is stored padded as 04:30, but the audit entry keeps it as typed.
  auto saved = post("/api/setup-wizard/company", "company_name=%E3%80%80+" + hundred + "+&attendance_day_cutoff=4:30");
  EXPECT_EQ(saved["msg"], "公司資料與換日時間已保存");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='company_name'"), hundred);
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='attendance_day_cutoff'"), "04:30");
  EXPECT_EQ(audits("setup_wizard_company_save"), "company_name=" + hundred + "; cutoff=4:30");
  EXPECT_EQ(admin_.get("/api/setup-wizard/company").body,
            R"({"attendance_day_cutoff":"04:30","company_name":")" + hundred + R"(","ok":true})");

  // In order: 101 characters, nothing but blanks, a tab inside the name, the control character
  // U+0085 written as two UTF-8 bytes, and an empty name.
  for (const std::string& name : {repeat("%E6%9D%B1", 101), std::string("+%E3%80%80+"), std::string("A%09B"),
                                 std::string("A%C2%85B"), std::string()}) {
    auto r = admin_.post("/api/setup-wizard/company", "company_name=" + name + "&attendance_day_cutoff=05:00");
    EXPECT_EQ(r.status, "400 Bad Request") << name;
    EXPECT_EQ(msg(r), "公司名稱需為 1 至 100 個字元，且不可含控制字元") << name;
  }
  // Each refused request carried a valid 05:00, so the old value shows that a bad name stops the
  // cutoff from being written too.
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='attendance_day_cutoff'"), "04:30");
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='setup_wizard_company_save'"), "1");
}

TEST_F(WizardRoutes, RefusedCutoffKeepsTheNameAndOtherBasicsStayAsTheyWere) {
  // Seeds the old name and three neighbouring settings, so the final query can tell an untouched
  // value from one reset to a default.
  exec("INSERT OR REPLACE INTO app_settings(key,value) VALUES('company_name','舊名'),('attendance_leave_day_minutes','450'),"
       "('attendance_warning_min_rest_minutes','600'),('attendance_warning_max_consecutive_days','5')");
  // Empty, one minute past the last valid time, no minutes part, and no digits.
  for (const char* cutoff : {"", "24:00", "7", "ab:cd"}) {
    auto r = admin_.post("/api/setup-wizard/company", fmt::format("company_name=新名&attendance_day_cutoff={}", cutoff));
    EXPECT_EQ(r.status, "400 Bad Request") << cutoff;
    EXPECT_EQ(msg(r), "換日時間請使用 00:00 至 23:59") << cutoff;
  }
  // The mirror of the bad-name case: a valid new name is not written when the cutoff beside it is
  // refused.
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='company_name'"), "舊名");
  post("/api/setup-wizard/company", "company_name=新名&attendance_day_cutoff=02:00");
  EXPECT_EQ(one("SELECT group_concat(key||'='||value,' ') FROM (SELECT key,value FROM app_settings WHERE key IN "
                "('attendance_day_cutoff','attendance_leave_day_minutes','attendance_warning_max_consecutive_days',"
                "'attendance_warning_min_rest_minutes','company_name') ORDER BY key)"),
            "attendance_day_cutoff=02:00 attendance_leave_day_minutes=450 attendance_warning_max_consecutive_days=5 "
            "attendance_warning_min_rest_minutes=600 company_name=新名");
}

// The probe's success needs a folder under the output roots (/mnt, /media, /srv),
// which a test cannot make; the refusals are checked here.
TEST_F(WizardRoutes, BackupFolderTestRefusalsWriteNothing) {
  test::TempDir dir;
  // The path is absolute, so it gets past the first check, but it lies outside the output roots.
  // It is never created here, which lets the later existence check catch a probe that makes
  // folders.
  const std::string outside = dir.file("backups");
  for (const std::string& path : {std::string("relative/dir"), outside}) {
    auto r = admin_.post("/api/setup-wizard/backup-test", "path=" + path);
    EXPECT_EQ(r.status, "400 Bad Request") << path;
    // Only the start is compared, because the message for an absolute path goes on after its
    // colon.
    EXPECT_TRUE(msg(r).starts_with(path == outside ? "第二份備份位置不可使用：" : "備份位置必須是絕對路徑")) << msg(r);
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='setup_wizard_backup_path_test'"), "0");
}

}  // namespace
}  // namespace veko::web
