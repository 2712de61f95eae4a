// The camera routes over a real listener, with a camera stand-in on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/accounts.h"
#include "support/http/scripted_peer.h"
#include "support/http/test_server.h"
#include "support/scoped_env.h"

namespace veko {
namespace {

using nlohmann::json;

// Tests saving, listing, importing, previewing and deleting cameras, and serving event photos,
// through HTTP and a second connection to the same database. A shared form builder supplies a
// valid camera that each test bends to its case, and a scripted peer plays the camera when a
// picture is fetched. What goes in by form is compared with the raw columns, which shows masking,
// clamping and encryption that the replies hide. The picture builder makes a body of a chosen
// size, at least 3 bytes, that begins with the JPEG marker FF D8 FF; the rest is filler.
std::string jpeg(std::size_t size) {
  std::string b(size, 'x');
  b[0] = '\xFF', b[1] = '\xD8', b[2] = '\xFF';
  return b;
}

class CameraRoutes : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server already exists when the two variables are set.
  void SetUp() override {
    env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
    env_.set("VEKO_ROVEVA_DATA_DIR", fs_dir_.path().string());
    // The connection is opened in a member initializer, where nothing can be asserted, so its
    // result is checked here before first use.
    ASSERT_TRUE(conn_) << conn_.error().message;
    // An upsert, so the module is switched on whether or not the setting already has a row. The
    // device's key is the first door named in the camera form.
    ASSERT_TRUE(conn_->exec_script(
        "INSERT INTO app_settings(key,value) VALUES('module_cameras','on') "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
        "INSERT INTO configured_devices(device_key,address,node,name,model,door_name) "
        "VALUES('10.0.0.9:4370@1','10.0.0.9:4370',1,'大廳','E','正門')"));
  }
  // Sends JSON, not a form. The status is handed back only when the caller passes a pointer, and a
  // reply that isn't JSON becomes a discarded value instead of throwing.
  json post(const std::string& path, const json& body, std::string* status = nullptr) {
    auto r = admin_.post(path, body.dump());
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  json get(const std::string& path, std::string* status = nullptr) {
    auto r = admin_.get(path);
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  // A form that saves as it stands. Its door list has a blank entry in the middle and a second
  // door that isn't among the configured devices, so the tests can see what is kept of each.
  json camera(const std::string& url, const std::string& name = "門口") {
    return json{{"name", name}, {"brand", "custom"}, {"snapshot_url", url}, {"username", "admin"},
                {"password", "Cam#1"}, {"doors", "10.0.0.9:4370@1, ,10.0.0.9:4370@2"}};
  }
  // Reads one column as text, so numbers and strings compare alike. The column name is pasted into
  // the SQL and must be a literal from the test; the id is bound. No value reads as "?".
  std::string stored(const std::string& col, std::int64_t id) {
    return conn_->query_value<std::string>(fmt::format("SELECT CAST({} AS TEXT) FROM cameras WHERE id=?1", col), id)
        .value_or("?");
  }

  // The order of these members matters. The administrator and the connection are initialized from
  // the server, so it must be declared before them, and being destroyed in reverse they go before
  // it does.
  test::ScopedEnv env_;
  test::TempDir fs_dir_;
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);
  Result<db::Connection> conn_ = db::open_database(server_.database_path());
};

TEST_F(CameraRoutes, SaveListAndTheRulesOfAForm) {
  std::string status;
  auto saved = post("/api/cameras/save", camera("http://10.0.0.5/cgi?chn=1&pwd=secret"), &status);
  ASSERT_EQ(status, "200 OK") << saved.dump();
  EXPECT_EQ(saved["msg"], "攝影機已新增");
  const auto id = saved["id"].get<std::int64_t>();
  EXPECT_TRUE(stored("password", id).starts_with("enc1:"));  // never in the clear

  auto list = get("/api/cameras");
  ASSERT_EQ(list["cameras"].size(), 1u);
  const auto& cam = list["cameras"][0];
  // Only the value of the password parameter is masked; the rest of the address stays readable.
  EXPECT_EQ(cam["snapshot_url"], "http://10.0.0.5/cgi?chn=1&pwd=***");
  EXPECT_EQ(cam["has_password"], true);
  EXPECT_FALSE(cam.contains("password"));
  // The blank entry is dropped, while the door without a configured device is kept.
  EXPECT_EQ(cam["doors"], json::array({"10.0.0.9:4370@1", "10.0.0.9:4370@2"}));
  EXPECT_EQ(list["devices"][0], json({{"key", "10.0.0.9:4370@1"}, {"node", 1}, {"name", "大廳"}, {"door_name", "正門"}, {"area", ""}}));
  EXPECT_TRUE(list["capture_stats"].contains("skip_queue_full"));
  EXPECT_EQ(get("/api/cameras/presets")["presets"][1]["id"], "custom");

  // The masked URL sent back unchanged keeps the real one and the password.
  auto edit = camera("http://10.0.0.5/cgi?chn=1&pwd=***");
  edit["id"] = std::to_string(id);
  // An empty password on an edit means keep the stored one. Clearing it takes a separate field,
  // used at the end of this test.
  edit["password"] = "";
  // Numbers out of range are pulled to the limit, not refused: channel 99 is stored as 64 and a
  // delay of 5000 as 3000, even when sent as text.
  edit["channel"] = 99;
  edit["delay_ms"] = "5000";
  edit["enabled"] = false;
  // Being disabled wins over the mode: this unknown word is stored as off without complaint,
  // whereas the table below has a bad mode refused when nothing disables the camera.
  edit["mode"] = "nonsense";
  const auto before = stored("password", id);
  ASSERT_EQ(post("/api/cameras/save", edit)["msg"], "攝影機設定已儲存");
  EXPECT_EQ(stored("snapshot_url", id), "http://10.0.0.5/cgi?chn=1&pwd=secret");
  // Compares the encrypted text itself, so the stored value must be left as it was, not encrypted
  // anew.
  EXPECT_EQ(stored("password", id), before);
  EXPECT_EQ(stored("channel", id), "64");
  EXPECT_EQ(stored("delay_ms", id), "3000");
  EXPECT_EQ(stored("mode", id) + stored("enabled", id), "off0");

  struct Case {
    // Each row replaces fields in a form that is otherwise valid, so the message comes from that
    // change alone. A masked address is refused here because a new camera has no stored address to
    // fill it from, and the duplicate row repeats the address saved above.
    json change;
    const char* message;
  } cases[] = {
      {{{"name", std::string(61, 'a')}}, "攝影機名稱不可為空，且最多 60 字"},
      {{{"name", "   "}}, "攝影機名稱不可為空，且最多 60 字"},
      {{{"snapshot_url", ""}}, "自訂網址類型請填寫快照（http/https）或 RTSP 網址"},
      {{{"snapshot_url", "http://10.0.0.5/x?pass=***"}}, "網址中的密碼已遮罩（***），請重新填寫完整網址"},
      {{{"snapshot_url", "http://10.0.0.5/cgi?chn=1&pwd=secret"}}, "攝影機「門口」已使用相同的抓拍網址，請直接編輯它"},
      {{{"snapshot_url", "http://cam.local/"}}, "攝影機位址須為 IPv4 或 IPv6 字面值（不使用網域名稱）"},
      {{{"brand", "axis"}}, "不支援的攝影機廠牌類型"},
      {{{"mode", "OFF"}}, "抓拍模式只能為 abnormal、all 或 off"},
      {{{"brand", "onvif"}, {"host", "10.0.0.7"}, {"snapshot_url", ""}}, "請先按「測試拍照」，由 ONVIF 取得抓拍網址後再儲存"},
      {{{"brand", "onvif"}, {"host", "10.0.0.7"}, {"snapshot_url", "http://10.0.0.8/snap"}}, "快照網址的 IP 必須與攝影機 IP 一致"},
  };
  for (const auto& c : cases) {
    auto form = camera("http://10.0.0.6/snap.jpg", "後門");
    for (auto& [k, v] : c.change.items()) form[k] = v;
    auto r = post("/api/cameras/save", form, &status);
    EXPECT_EQ(status, "400 Bad Request") << c.message;
    EXPECT_EQ(r["msg"], c.message);
  }
  // Still the one camera from the start: none of the refused forms left a row.
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM cameras").value(), 1);
  // Exactly 60 characters is accepted, against 61 in the table. The form has no brand, mode or
  // doors, so those may be left out.
  EXPECT_EQ(post("/api/cameras/save", json{{"name", std::string(60, 'a')}, {"snapshot_url", "http://10.0.0.6/"}})["ok"], true);

  // Moving a camera to another address needs its password again.
  edit["snapshot_url"] = "http://10.0.0.15/cgi";
  EXPECT_EQ(post("/api/cameras/save", edit)["msg"], "攝影機 IP（或網址主機）已變更，請重新輸入密碼");
  // Dropping the password is the other way through, as there is then nothing to carry to the new
  // host.
  edit["clear_password"] = "on";
  EXPECT_EQ(post("/api/cameras/save", edit)["ok"], true);
  EXPECT_EQ(stored("password", id), "");
}

TEST_F(CameraRoutes, BatchImportIsAllOrNothing) {
  json items = json::array();
  // 65 is one over the limit. Addresses and names all differ, so no duplicate rule can interfere.
  for (int i = 0; i < 65; ++i) items.push_back(camera(fmt::format("http://10.0.1.{}/snap.jpg", i + 1), fmt::format("攝影機{}", i)));
  std::string status;
  EXPECT_EQ(post("/api/cameras/batch-import", json{{"items", items}}, &status)["msg"], "單次批次匯入最多 64 支攝影機");
  EXPECT_EQ(post("/api/cameras/batch-import", json{{"items", json::array()}})["msg"], "請至少勾選一支要匯入的攝影機");
  // Two good cameras stand before the bad one, so a count of 0 afterwards shows that they weren't
  // kept either.
  json three = json::array({items[0], items[1], camera("ftp://x", "壞的")});
  EXPECT_EQ(post("/api/cameras/batch-import", json{{"items", three}}, &status)["msg"],
            "「壞的」：攝影機網址須以 http://、https:// 或 rtsp:// 開頭");
  EXPECT_EQ(status, "400 Bad Request");
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM cameras").value(), 0);
  items.erase(items.end() - 1);
  auto done = post("/api/cameras/batch-import", json{{"items", items}});
  EXPECT_EQ(done["msg"], "已一次匯入 64 支攝影機");
  EXPECT_EQ(done["ids"].size(), 64u);
  // 64 cameras with two doors each make 128; the blank entry adds no row.
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM camera_doors").value(), 128);
}

TEST_F(CameraRoutes, PreviewModeDeleteAndStorage) {
  // Answers a request without credentials with a Basic challenge, so the picture arrives only
  // after the client has tried again with them.
  test::ScriptedPeer cam([](const test::PeerRequest& r) {
    if (r.header("Authorization").empty())
      return test::PeerReply::http(401, "", "", {{"WWW-Authenticate", R"(Basic realm="c")"}});
    return test::PeerReply::http(200, jpeg(1234), "image/jpeg");
  });
  const auto id = post("/api/cameras/save", camera(cam.base_url() + "/snap.jpg"))["id"].get<std::int64_t>();
  std::string status;
  EXPECT_EQ(get("/api/cameras/preview?id=abc", &status)["msg"], "攝影機編號無效");
  EXPECT_EQ(status, "400 Bad Request");
  EXPECT_EQ(get("/api/cameras/preview?id=0", &status)["msg"], "攝影機編號無效");
  // A well-formed id that matches no camera is answered with 200 and a message, unlike the
  // malformed id above, which is a 400.
  EXPECT_EQ(get("/api/cameras/preview?id=999", &status)["msg"], "找不到指定的攝影機");
  EXPECT_EQ(status, "200 OK");
  auto shot = get(fmt::format("/api/cameras/preview?id={}", id));
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["size_bytes"], 1234);
  // The bytes FF D8 FF encode to /9j/ in base64, so this checks the start of the picture as well
  // as the prefix.
  EXPECT_TRUE(shot["image_data_url"].get<std::string>().starts_with("data:image/jpeg;base64,/9j/"));
  // The last request is the one to look at, since the one before the challenge had no credentials.
  EXPECT_EQ(cam.requests().back().header("Authorization"), "Basic YWRtaW46Q2FtIzE=");  // the stored password, opened
  EXPECT_NE(stored("last_ok_at", id), "?");

  EXPECT_EQ(post("/api/cameras/mode", json{{"id", id}, {"mode", "OFF"}}, &status)["msg"], "抓拍模式只能為 abnormal、all 或 off");
  EXPECT_EQ(post("/api/cameras/mode", json{{"id", 999}, {"mode", "off"}})["msg"], "找不到指定的攝影機");
  // The id is accepted as text as well as a number.
  EXPECT_EQ(post("/api/cameras/mode", json{{"id", std::to_string(id)}, {"mode", "off"}})["msg"], "抓拍模式已更新");
  // Setting the mode to off also clears the enabled column, so the two stay in step.
  EXPECT_EQ(stored("enabled", id), "0");

  // Foreign keys are off: the route removes the door links itself and keeps the photos.
  ASSERT_TRUE(conn_->exec_script(fmt::format(
      "INSERT INTO event_snapshots(event_origin,event_id,camera_id,rel_path,size_bytes) VALUES('card',1,{},'2027-01-01/a.jpg',5)",
      id)));
  EXPECT_EQ(post("/api/cameras/delete", json{{"id", id}})["msg"], "攝影機已刪除（歷史照片保留）");
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM camera_doors").value(), 0);
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM event_snapshots").value(), 1);
  EXPECT_EQ(post("/api/cameras/delete", json{{"id", id}})["msg"], "找不到指定的攝影機");

  EXPECT_EQ(post("/api/cameras/storage/save", json{{"retention_days", 0}})["msg"], "保留天數須介於 1～365 天");
  EXPECT_EQ(post("/api/cameras/storage/save", json{{"retention_days", 366}})["msg"], "保留天數須介於 1～365 天");
  // Text is read as a number here too, so 99 fails for being one under the minimum, not for its
  // type.
  EXPECT_EQ(post("/api/cameras/storage/save", json{{"max_mb", "99"}})["msg"], "容量上限須介於 100～51,200 MB");
  auto saved = post("/api/cameras/storage/save", json{{"retention_days", "30"}, {"max_mb", 51200}, {"prune_now", "yes"}});
  EXPECT_EQ(saved["msg"], "空間設定已儲存");
  EXPECT_EQ(saved["retention_days"], 30);
  EXPECT_EQ(saved["max_mb"], 51200);
  EXPECT_EQ(get("/api/cameras/storage")["count"], 1);
  // Matches the four accepted changes in this test: save, mode, delete and storage. The refused
  // posts and the previews add nothing.
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM auth_audit WHERE action LIKE 'camera_%'").value(), 4);
}

TEST_F(CameraRoutes, EventPhotosOnlyForWhoMaySeeThem) {
  // Photo paths in the table are relative to the snapshots folder beside the database.
  const auto dir = std::filesystem::path(server_.database_path()).parent_path() / "snapshots/2025-03-01";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // it is requested.
  std::ofstream(dir / "card_1_cam1.jpg", std::ios::binary) << jpeg(40);
  ASSERT_TRUE(conn_->exec_script(
      "INSERT INTO event_snapshots(id,event_origin,event_id,camera_id,camera_name_snapshot,rel_path,size_bytes,captured_at) "
      "VALUES(7,'card',1,1,'Gate/?','2025-03-01/card_1_cam1.jpg',40,'2025-03-01 08:15:30'),"
      "(8,'card',1,1,'','../escape.jpg',40,'2025-03-01 08:15:30'),"
      "(9,'card',1,1,'','2025-03-01/gone.jpg',40,'2025-03-01 08:15:30')"));
  auto photo = admin_.get("/api/roveva/log/snapshot?id=7&download=1");
  ASSERT_EQ(photo.status, "200 OK") << photo.body;
  EXPECT_EQ(photo.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(photo.body, jpeg(40));
  // The name is built from the capture time without its punctuation, the camera name and the id.
  // The slash and question mark of Gate/? are gone, as neither belongs in a file name.
  EXPECT_NE(photo.header("Content-Disposition").find("attachment; filename=\"20250301081530_Gate_7.jpg\""),
            std::string::npos)
      << photo.header("Content-Disposition");
  // In order: a path that climbs out of the folder, a row whose file is gone, an id with no row,
  // and no id at all, which is refused as forbidden rather than not found.
  struct Case {
    const char* target;
    const char* status;
    const char* message;
  } cases[] = {{"/api/roveva/log/snapshot?id=8", "404 Not Found", "照片路徑無效"},
               {"/api/roveva/log/snapshot?id=9", "404 Not Found", "照片檔案已被清理或不存在"},
               {"/api/roveva/log/snapshot?id=99", "404 Not Found", "找不到指定的抓拍照片"},
               {"/api/roveva/log/snapshot", "403 Forbidden", "沒有權限查看這張照片"}};
  for (const auto& c : cases) {
    auto r = admin_.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json::parse(r.body, nullptr, false)["msg"], c.message) << c.target;
  }
  // Limited to its own records but linked to nobody: refused before any lookup.
  auto limited = test::sign_in_account(server_, "guard", {"roveva"}, {"log.all"});
  // The administrator has just fetched this same photo, so the refusal is due to the account.
  EXPECT_EQ(limited.get("/api/roveva/log/snapshot?id=7").status, "403 Forbidden");
}

}  // namespace
}  // namespace veko
