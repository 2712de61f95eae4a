// The punch export routes through the real local router on a loopback listener.
#include "web/routes/punch_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "core/base64.h"
#include "db/open.h"
#include "punch_export/auto_export.h"
#include "support/export_dir.h"
#include "support/fake_clock.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace veko::web {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sends signed requests to the settings, preview, download, folder and status routes and checks
// the JSON replies, the audit rows and the files written. The fixture starts a server under a
// fixed clock, signs in the first administrator and seeds five punches: three in May 2026 and one
// on each side of the new year. The May punches serve the requests with a date range, the other
// two the realtime export. That export passes through a queue shared with the routes, which the
// test drains and then works off by calling the worker itself. Replies are parsed without
// exceptions, so a body that is not JSON fails with its text.
json body_of(const test::RawResponse& r) {
  auto j = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// Binary mode keeps the CRLF line ends that the tests compare. A file that cannot be opened gives
// an empty string, so the comparison fails instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PunchExportRoutes : public ::testing::Test {
 protected:
  // 2027-01-01 08:00 local time.
  test::FakeClock fake;
  // The order of these members matters: the clock is in place before the server starts and the
  // administrator signs in, and reverse destruction keeps it until both are gone.
  ScopedClock scoped{fake};
  test::TestServer server;
  test::SignedClient admin = test::setup_first_admin(server);
  test::ExportDir out;

  void SetUp() override {
    auto c = db::open_database(server.database_path());
    ASSERT_TRUE(c);
    // User 2 has an empty emp_id on purpose, for the count of people without one. The last punch,
    // at 07:30 on 2027-01-01, lies half an hour before the fixed time.
    ASSERT_TRUE(c->exec_script(
        "INSERT INTO users(user_no,emp_id,name,card_tag) VALUES(1,'A001','王小明',2601791679),(2,'','無號',7);"
        "INSERT INTO configured_devices(device_key,address,node,name) VALUES('10.0.0.9:1621@1','10.0.0.9:1621',1,'大門');"
        "INSERT INTO roveva_events(node,event_time,func_code,event_name,user_no,card_tag,emp_id_snapshot,"
        "name_snapshot,source_device,door_name_snapshot,device_direction_snapshot) VALUES"
        "(1,'2026-05-01 08:15:30',11,'允許｜刷卡',1,2601791679,'A001','王小明','10.0.0.9:1621@1','大門','in'),"
        "(1,'2026-05-02 08:00:00',11,'允許｜刷卡',2,7,'','無號','10.0.0.9:1621@1','大門','in'),"
        "(1,'2026-05-03 18:00:00',11,'允許｜刷卡',1,2601791679,'A001','王小明','10.0.0.9:1621@1','大門','out'),"
        "(1,'2026-12-31 09:00:00',11,'允許｜刷卡',1,2601791679,'A001','王小明','10.0.0.9:1621@1','大門','in'),"
        "(1,'2027-01-01 07:30:00',11,'允許｜刷卡',1,2601791679,'A001','王小明','10.0.0.9:1621@1','大門','in');"));
  }
  std::int64_t audit_rows(const std::string& action) {
    auto c = db::open_database(server.database_path());
    // A failed query gives -1, which cannot pass for "no rows".
    return c->query_value<std::int64_t>("SELECT COUNT(*) FROM auth_audit WHERE action=?1", action).value_or(-1);
  }
  // Both arguments are pasted in as raw JSON, so they must be complete values; nothing is quoted
  // or escaped here.
  std::string settings_with(const std::string& auto_json, const std::string& software = "{}") {
    return R"({"format":"software","software":)" + software + R"(,"auto":)" + auto_json + "}";
  }
};

TEST_F(PunchExportRoutes, FactoryAnswerWithoutAStoredDocument) {
  const auto r = admin.get("/api/punch-export/settings");
  ASSERT_EQ(r.status, "200 OK") << r.body;
  const json j = body_of(r);
  EXPECT_EQ(j["source"], "default");
  // With nothing stored, the software settings in effect are the factory ones, which the reply
  // also carries separately.
  EXPECT_EQ(j["settings"]["software"], j["factory"]);
  EXPECT_EQ(j["options"]["separators"].size(), 13u);
  EXPECT_EQ(j["options"]["separators"][3], "不分隔");
  EXPECT_EQ(j["options"]["fields"][6], "略過");
  // skip_field is a position in the fields list, so it has to agree with the entry checked just
  // above: index 6 is 略過.
  EXPECT_EQ(j["options"]["skip_field"], 6);
  EXPECT_EQ(j["options"]["devices"][0]["key"], "10.0.0.9:1621@1");
  EXPECT_EQ(j["auto_status"]["status"], "idle");
  // This looks at the raw text because json sorts object keys when parsing, which would hide the
  // order the server sent.
  EXPECT_TRUE(r.body.starts_with(R"({"auto_status":{"detail":"",)")) << "keys in byte order";
}

TEST_F(PunchExportRoutes, WhoMayUseWhich) {
  const auto attendance = test::sign_in_account(server, "att", {"attendance"});
  // The fourth argument takes log.export away from an account that otherwise has the same grant as
  // the one above.
  const auto denied = test::sign_in_account(server, "den", {"attendance"}, {"log.export"});
  const auto system_denied = test::sign_in_account(server, "sys", {"system"}, {"log.export"});
  const auto people = test::sign_in_account(server, "ppl", {"people"});
  struct Case {
    const test::SignedClient* who;
    const char* method;
    const char* path;
    const char* status;
  } cases[] = {
      {&attendance, "GET", "/api/punch-export/settings", "200 OK"},
      {&attendance, "POST", "/api/punch-export/test-path", "403 Forbidden"},
      {&denied, "GET", "/api/punch-export/settings", "403 Forbidden"},
      {&denied, "GET", "/api/punch-export/status", "403 Forbidden"},
      // The router's denied-item gate refuses every applying route, "system" or not.
      {&system_denied, "GET", "/api/punch-export/status", "403 Forbidden"},
      {&system_denied, "POST", "/api/punch-export/test-path", "400 Bad Request"},  // reached: no folder given
      {&system_denied, "GET", "/api/punch-export/preview", "403 Forbidden"},
      {&people, "GET", "/api/punch-export/settings", "403 Forbidden"},
      {&people, "POST", "/api/punch-export/download", "403 Forbidden"},
  };
  for (const auto& c : cases) {
    // POST rows send an empty object, so an account that gets past the permission checks meets a
    // 400 for the content, not a 403.
    const auto r = std::string_view(c.method) == "GET" ? c.who->get(c.path) : c.who->post(c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
  }
  // The attendance grant is enough to save settings but not to change the folder. An empty
  // document, saved last, changes no folder and is accepted.
  const auto r = attendance.post("/api/punch-export/settings", settings_with(R"({"dir":"/mnt/else"})"));
  EXPECT_EQ(body_of(r)["msg"], "變更轉存路徑需要系統管理員權限");
  // Realtime export is asked for here while no folder has been stored.
  EXPECT_EQ(attendance.post("/api/punch-export/settings", settings_with(R"({"realtime":true})")).status, "400 Bad Request");
  EXPECT_EQ(body_of(attendance.post("/api/punch-export/settings", "{}"))["ok"], true);
}

TEST_F(PunchExportRoutes, PreviewMasksCardsAndDownloadsAZip) {
  // Each of the three days holds one punch, hence three rows and three files. The order list picks
  // fields by position: 0, 1, 4, 5, 10 come out as date, time, card, employee number and name.
  const std::string request =
      R"({"from":"2026-05-01","to":"2026-05-03","format":"software","settings":{"order":[0,1,4,5,10]}})";
  const json preview = body_of(admin.post("/api/punch-export/preview", request));
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  EXPECT_EQ(preview["rows"], 3);
  EXPECT_EQ(preview["files"].size(), 3u);
  // The preview shows ten asterisks where the download has the card number.
  EXPECT_EQ(preview["lines"][0]["line"], "20260501,081530,**********,A001,王小明");
  EXPECT_EQ(preview["people_without_emp_id"], 1);
  // A preview leaves no audit row; the two downloads that follow account for the count of 2
  // further down.
  EXPECT_EQ(audit_rows("punch_export"), 0);

  // The GET form reads the same members from the query.
  const json get_download = body_of(admin.get(
      "/api/punch-export/download?from=2026-05-01&to=2026-05-01&settings=%7B%22order%22%3A%5B0%2C1%2C4%2C5%2C10%5D%7D"));
  ASSERT_EQ(get_download.value("ok", false), true) << get_download.dump();
  auto one_day = decode_base64(get_download["b64"].get<std::string>());
  ASSERT_TRUE(one_day);
  // The card prints as its upper and lower 16 bits in decimal: 2601791679 = 39700 * 65536 + 12479,
  // which gives 3970012479. A single day comes as plain text, not as a zip.
  EXPECT_EQ(std::string(one_day->begin(), one_day->end()), "20260501,081530,3970012479,A001,王小明\r\n");

  const json zip = body_of(admin.post("/api/punch-export/download", request));
  ASSERT_EQ(zip["ok"], true) << zip.dump();
  EXPECT_EQ(zip["name"], "刷卡匯出_20260501-20260503.zip");
  EXPECT_EQ(zip["mime"], "application/zip");
  EXPECT_EQ(zip["files"], 3);
  EXPECT_EQ(audit_rows("punch_export"), 2);
  test::TempDir dir;
  auto bytes = decode_base64(zip["b64"].get<std::string>());
  ASSERT_TRUE(bytes);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before unzip opens it.
  std::ofstream(dir.file("x.zip"), std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                          static_cast<std::streamsize>(bytes->size()));
  // Where unzip is not installed, the archive's content goes unchecked and the rest of the test
  // still runs.
  if (fs::exists("/usr/bin/unzip")) {
    const auto tested = test::run_process({"/usr/bin/unzip", "-t", dir.file("x.zip")});
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_NE(tested.out.find("20260503.txt"), std::string::npos) << tested.out;
  }

  // A fixed file name puts the three days into one file, so the same range that gave a zip now
  // comes back as text.
  const json one = body_of(admin.post("/api/punch-export/download",
                                      R"({"from":"2026-05-01","to":"2026-05-03","settings":{"fixed_file_name":"PUNCH.TXT"}})"));
  EXPECT_EQ(one["name"], "PUNCH.TXT");
  EXPECT_EQ(one["mime"], "text/plain");
  const json csv = body_of(admin.post("/api/punch-export/download", R"({"from":"2026-05-01","to":"2026-05-03","format":"excel"})"));
  EXPECT_EQ(csv["mime"], "text/csv");
  const json empty = body_of(admin.post("/api/punch-export/download", R"({"from":"2020-01-01","to":"2020-01-02"})"));
  EXPECT_EQ(empty["msg"], "這段期間沒有可匯出的刷卡紀錄");
  // The month and day must have two digits: 2026-5-1 is refused, not read as May 1.
  const json bad = body_of(admin.post("/api/punch-export/preview", R"({"from":"2026-5-1","to":"2026-05-03"})"));
  EXPECT_EQ(bad["msg"], "啟始日期要是 YYYY-MM-DD");
  const json bad_format = body_of(admin.post("/api/punch-export/preview", R"({"from":"2026-05-01","to":"2026-05-03","format":"pdf"})"));
  EXPECT_EQ(bad_format["msg"], "匯出格式要是 software 或 excel");
}

TEST_F(PunchExportRoutes, FolderTestWriteAndRealtimeSave) {
  const json tested = body_of(admin.post("/api/punch-export/test-path", R"({"dir":")" + out.path() + R"("})"));
  EXPECT_EQ(tested["msg"], "轉存資料夾可寫入；測試暫存檔已移除") << tested.dump();
  // The probe writes a temporary file into the folder, so an empty folder shows that it was
  // cleaned up.
  EXPECT_TRUE(fs::is_empty(out.path()));

  // The folder tested above was not stored by that test, so writing still finds none configured.
  const json no_dir = body_of(admin.post("/api/punch-export/write-dir", R"({"from":"2026-05-01","to":"2026-05-03"})"));
  EXPECT_EQ(no_dir["msg"], "尚未設定轉存資料夾，請先在下方設定並儲存");

  (void)punch_export::auto_export_queue().take_now();
  const std::string realtime = settings_with(R"({"dir":")" + out.path() + R"(","realtime":true})");
  const json saved = body_of(admin.post("/api/punch-export/settings", realtime));
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["source"], "saved");
  EXPECT_EQ(audit_rows("punch_export_settings"), 1);
  // Running the cycle by hand means the export queued by the save has been handled before the
  // status is requested.
  punch_export::AutoExportWorker worker(server.database_path());
  worker.run_cycle();
  const json status = body_of(admin.get("/api/punch-export/status"));
  EXPECT_EQ(status["status"], "ok") << status.dump();
  EXPECT_EQ(status["last_trigger"], "save");
  // With the clock at 2027-01-01, saving exports yesterday and today; the May punches stay out.
  EXPECT_EQ(status["last_files"], json::array({"20261231.txt", "20270101.txt"}));
  EXPECT_EQ(status["enabled"], true);

  // The same document again changes nothing that is exported: no new run.
  fs::remove(out.path() + "/20261231.txt");
  ASSERT_EQ(body_of(admin.post("/api/punch-export/settings", realtime))["ok"], true);
  worker.run_cycle();
  // The file was deleted before the second save, so a further run would show by bringing it back.
  EXPECT_FALSE(fs::exists(out.path() + "/20261231.txt"));

  const json written = body_of(admin.post("/api/punch-export/write-dir", R"({"from":"2026-05-01","to":"2026-05-03"})"));
  EXPECT_EQ(written["msg"], "已寫入 3 個檔（共 3 列）至 " + out.path()) << written.dump();
  EXPECT_EQ(written["auto_status"]["last_trigger"], "manual");
  // The stored software settings are empty, so this is the factory layout: node and door name
  // stand after the time, and there is no card number.
  EXPECT_EQ(slurp(out.path() + "/20260501.txt"), "20260501,081530,01,大門,A001,王小明\r\n");

  // Leaving realtime out switches it off, which returns the status to idle with no days pending.
  const json off = body_of(admin.post("/api/punch-export/settings", settings_with(R"({"dir":")" + out.path() + R"("})")));
  EXPECT_EQ(off["auto_status"]["status"], "idle");
  EXPECT_EQ(off["auto_status"]["pending_days"], json::array());
}

}  // namespace
}  // namespace veko::web
