// Camera URL rules, masking, field checks, settings, the list form and the probe cache.
#include <gtest/gtest.h>

#include "cameras/camera_registry.h"
#include "db/open.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::cameras {
namespace {

// Tests the camera settings a user enters and how they are shown again: URL checking and
// normalising, password masking, field checks, numeric settings, the JSON list and the cache of
// probed URLs. Masking ties several of these together: the list shows masked URLs, and the probe
// cache turns a masked URL back into the full one when the same username and password are given.
// The database tests each open a new file in a temporary directory.
TEST(CameraUrl, RulesAndNormalisedForm) {
  test::ScopedEnv env;
  // Unset, so that the table sees the default, under which loopback addresses are refused.
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", std::nullopt);
  struct Case {
    const char* url;
    const char* normalised;  // or the refusal
    bool ok;
  } cases[] = {
      {"  http://192.168.1.20  ", "http://192.168.1.20/", true},
      {"http://192.168.1.20:80/snap.jpg", "http://192.168.1.20/snap.jpg", true},
      {"https://192.168.1.20:8443/a", "https://192.168.1.20:8443/a", true},
      {"rtsp://10.0.0.5:554/s1", "rtsp://10.0.0.5/s1", true},
      {"http://10.0.0.5?x=1", "http://10.0.0.5/?x=1", true},
      {"http://[fd00::5]:8080/a", "http://[fd00::5]:8080/a", true},
      {"http://[fd00::5]/a", "http://[fd00::5]/a", true},
      {"http://10.0.0.5:+81/a", "http://10.0.0.5:81/a", true},
      {"HTTP://10.0.0.5/", "攝影機網址須以 http://、https:// 或 rtsp:// 開頭", false},
      {"ftp://10.0.0.5/", "攝影機網址須以 http://、https:// 或 rtsp:// 開頭", false},
      {"http://admin:pw@10.0.0.5/", "網址不可包含嵌入帳密（請填在帳號／密碼欄位）", false},
      {"http:///a", "網址不可包含嵌入帳密（請填在帳號／密碼欄位）", false},
      {"http://[fd00::5/a", "IPv6 網址格式錯誤", false},
      {"http://[fd00::5]x/a", "網址連接埠格式錯誤", false},
      {"http://10.0.0.5:0/", "連接埠須為 1~65535", false},
      {"http://10.0.0.5:65536/", "連接埠無效", false},
      {"http://10.0.0.5:8a/", "連接埠無效", false},
      {"http://fd00::5/", "攝影機位址須為 IPv4 或 IPv6 字面值（不使用網域名稱）", false},
      {"http://camera.local/", "攝影機位址須為 IPv4 或 IPv6 字面值（不使用網域名稱）", false},
      {"http://127.0.0.1/", "不可使用本機迴路位址（127.x.x.x、::1）", false},
      {"http://169.254.3.3/", "不可使用鏈路本地位址（169.254.x.x、fe80::）", false},
  };
  for (const auto& c : cases) {
    auto r = check_camera_url(c.url);
    if (c.ok) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      EXPECT_EQ(r->url, c.normalised) << c.url;
      EXPECT_TRUE(r->path.starts_with("/"));
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message, c.normalised) << c.url;
    }
  }
  auto v6 = check_camera_url("rtsp://[fd00::5]:8554/live");
  ASSERT_TRUE(v6);
  // The separate ip field has no brackets; they belong to the URL form alone.
  EXPECT_EQ(v6->ip, "fd00::5");
  EXPECT_EQ(v6->port, 8554);
  EXPECT_EQ(v6->scheme, "rtsp");

  // The switch is read on each check, so changing it takes effect without a restart.
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  EXPECT_TRUE(check_camera_url("http://127.0.0.1:8080/x"));
}

TEST(CameraUrl, PasswordsInTheQueryAreMasked) {
  // Parameter names match in any letter case and also in longer names such as usrpsw. An empty
  // value stays empty, which shows that no password was given.
  EXPECT_EQ(mask_url_password("http://10.0.0.5/cgi?user=a&PassWord=x&pwd=&usrpsw=y"),
            "http://10.0.0.5/cgi?user=a&PassWord=***&pwd=&usrpsw=***");
  EXPECT_EQ(mask_url_password("http://10.0.0.5/snap.jpg"), "http://10.0.0.5/snap.jpg");
  // A parameter without an equals sign passes through unchanged.
  EXPECT_EQ(mask_url_password("http://10.0.0.5/a?passcode=1&x"), "http://10.0.0.5/a?passcode=***&x");
  // The leading space is ignored when the scheme is recognised. RTSP gets 4500 ms against 2500 ms
  // for HTTP.
  EXPECT_EQ(capture_timeout_ms(" rtsp://10.0.0.5/"), 4500u);
  EXPECT_EQ(capture_timeout_ms("http://10.0.0.5/"), 2500u);
}

TEST(CameraFields, BrandModeAndHost) {
  EXPECT_EQ(check_camera_brand(" onvif ").value(), "onvif");
  EXPECT_EQ(check_camera_brand("hikvision").error().message, "不支援的攝影機廠牌類型");
  // Mode words must match exactly, so "ALL" is refused.
  EXPECT_EQ(check_camera_mode("all").value(), "all");
  EXPECT_EQ(check_camera_mode("ALL").error().message, "抓拍模式只能為 abnormal、all 或 off");
  // The address is trimmed, freed of its brackets and rewritten in short form, so different
  // spellings of one address are stored alike.
  EXPECT_EQ(parse_camera_host(" [fd00::0005] ").value(), "fd00::5");
  EXPECT_EQ(parse_camera_host("cam1").error().message, "請輸入有效的 IPv4 或 IPv6 位址");
  EXPECT_EQ(parse_camera_host("224.0.0.1").error().message, "不可使用未指定、廣播或多播位址");
  ASSERT_EQ(camera_presets().size(), 2u);
  EXPECT_EQ(camera_presets()[0].id, "onvif");
}

TEST(CameraSettings, ReadWithinTheirRanges) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // A new database has no stored value yet, so these are the defaults.
  EXPECT_EQ(camera_retention_days_setting(*conn), 60);
  EXPECT_EQ(camera_max_mb_setting(*conn), 2048);
  // A number outside the range is moved to the nearest limit: 0 days reads as 1 and 500 as 365.
  // Text that is not accepted as a number gives the default instead, so " 5" reads as 60 and "-5"
  // as 2048, not as the lower limit of 100.
  struct Case {
    const char* key;
    const char* stored;
    std::int64_t read;
  } cases[] = {{"camera_retention_days", "0", 1},   {"camera_retention_days", "500", 365},
               {"camera_retention_days", " 5", 60}, {"camera_retention_days", "+7", 7},
               {"camera_max_mb", "50", 100},        {"camera_max_mb", "99999", 51200},
               {"camera_max_mb", "-5", 2048}};
  for (const auto& c : cases) {
    // An upsert, because the rows store the same two keys again and again.
    auto st = conn->prepare(
        "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    ASSERT_TRUE(st);
    st->bind_all(std::string_view(c.key), std::string_view(c.stored));
    ASSERT_TRUE(st->run());
    const auto got = std::string_view(c.key) == "camera_max_mb" ? camera_max_mb_setting(*conn)
                                                                 : camera_retention_days_setting(*conn);
    EXPECT_EQ(got, c.read) << c.key << "=" << c.stored;
  }
}

TEST(CameraList, JsonNeverCarriesThePassword) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // Camera 1 has a password both in its URL and in its own column, and its doors are inserted in
  // reverse order. Camera 2 has no password, latency or doors.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO cameras(id,name,host,snapshot_url,username,password,last_latency_ms) VALUES"
      "(1,'大門','10.0.0.5','http://10.0.0.5/a?pwd=secret','admin','enc1:xyz',35),"
      "(2,'後門','10.0.0.6','rtsp://10.0.0.6/s','','',NULL);"
      "INSERT INTO camera_doors(camera_id,device_key) VALUES(1,'10.0.0.9:4370@2'),(1,'10.0.0.9:4370@1')"));
  // Loaded once for all cameras and passed to camera_json for each row.
  auto doors = camera_doors_map(*conn);
  ASSERT_TRUE(doors);
  auto st = conn->prepare(std::string("SELECT ") + std::string(kCameraListColumns) + " FROM cameras ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<nlohmann::ordered_json> rows;
  ASSERT_TRUE(st->each_row([&](db::Statement& r) { rows.push_back(camera_json(r, *doors)); }));
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the whole text pins the key order, the defaults of columns not inserted, the sorted
  // doors and the masked URL. The password column shows up only as has_password.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":1,"name":"大門","brand":"custom","host":"10.0.0.5","port":80,"channel":1,)"
            R"("snapshot_url":"http://10.0.0.5/a?pwd=***","username":"admin","has_password":true,)"
            R"("allow_insecure_tls":false,"mode":"abnormal","delay_ms":0,"enabled":true,"last_ok_at":null,)"
            R"("last_error":"","last_latency_ms":35,"doors":["10.0.0.9:4370@1","10.0.0.9:4370@2"]})");
  EXPECT_EQ(rows[1]["has_password"], false);
  // A camera missing from the door map gets an empty array, not null, so readers of the list can
  // loop over it directly.
  EXPECT_TRUE(rows[1]["doors"].is_array() && rows[1]["doors"].empty());
  // NULL stays null, as 0 would read as a measured latency.
  EXPECT_TRUE(rows[1]["last_latency_ms"].is_null());
}

TEST(ProbeCache, EntriesLive900SecondsAndTheNewestWins) {
  // Times are passed in, so the lifetime is tested without waiting.
  const auto t0 = std::chrono::steady_clock::now();
  remember_probed_url({"http://10.0.0.5/a?pwd=***", "u", "p", "http://10.0.0.5/a?pwd=1", t0});
  // Same masked URL, username and password as the entry before, and the same time, so the later
  // call has to win.
  remember_probed_url({"http://10.0.0.5/a?pwd=***", "u", "p", "http://10.0.0.5/a?pwd=2", t0});
  // Exactly 900 seconds is still inside the lifetime; 901 below is not.
  EXPECT_EQ(find_probed_url("http://10.0.0.5/a?pwd=***", "u", "p", t0 + std::chrono::seconds(900)),
            "http://10.0.0.5/a?pwd=2");
  // The password is part of the lookup, so knowing the masked URL is not enough to get the full
  // one.
  EXPECT_FALSE(find_probed_url("http://10.0.0.5/a?pwd=***", "u", "other", t0));
  EXPECT_FALSE(find_probed_url("http://10.0.0.5/a?pwd=***", "u", "p", t0 + std::chrono::seconds(901)));
}

}  // namespace
}  // namespace veko::cameras
