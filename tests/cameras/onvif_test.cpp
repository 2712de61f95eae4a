// ONVIF probing against a camera stand-in, and the XML reading it relies on.
#include <gtest/gtest.h>

#include <algorithm>

#include "cameras/camera_registry.h"
#include "cameras/onvif.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/onvif_camera.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::cameras {
namespace {

// Exercises ONVIF support at two levels. The OnvifXml tests feed literal XML to the tolerant text
// readers and to the profile choice, with no network or database. The OnvifProbe tests run
// onvif_probe against a local OnvifCamera: request() gives a working request, each test changes a
// field or two, and what the camera recorded (actions, profile tokens, created times) is checked
// afterwards. The camera's host time is taken from the fixture's fake clock.
TEST(OnvifXml, ElementTextsByLocalName) {
  const std::string xml =
      "<?xml version=\"1.0\"?><a:Root><b:URI>no</b:URI><tt:Uri>http://x/?a=1&amp;b=2</tt:Uri><tt:Uri/>"
      "<Uri attr=\"1\">second</x:Other></Uri><uri>third</URI><Uri>unclosed";
  // Six opening tags give four texts. Prefix and letter case are ignored, the self-closing tag
  // adds no entry and the unclosed last one is dropped. Text runs to the closing tag of the same
  // name, so the stray </x:Other> stays inside "second".
  EXPECT_EQ(xml_element_texts(xml, "Uri"),
            (std::vector<std::string>{"no", "http://x/?a=1&b=2", "second</x:Other>", "third"}));
  // Unescaping is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again to "<".
  // Unknown entities stay as written.
  EXPECT_EQ(xml_unescape("&amp;lt; &quot;&apos;&gt; &unknown;"), "&lt; \"'> &unknown;");
  EXPECT_EQ(xml_escape("a&b<c>\""), "a&amp;b&lt;c&gt;\"");
  EXPECT_EQ(xml_first_uint("<w> 1280 </w>", "w"), 1280u);
  // Surrounding spaces are accepted, but a trailing letter makes the whole value no number; 12 is
  // not salvaged.
  EXPECT_FALSE(xml_first_uint("<w>12a</w>", "w"));
}

TEST(OnvifXml, ProfilesAndTheChannelChoice) {
  // Five elements, four profiles: the last has only a notoken attribute and is dropped. The others
  // cover both quote styles, spaces around "=", an upper-case tag, and a SourceToken attribute
  // that must not be taken for token.
  const std::string xml =
      "<trt:Profiles SourceToken=\"x\" token='m&amp;1'><tt:SourceToken>V1</tt:SourceToken><tt:Encoding>H264"
      "</tt:Encoding><tt:Width>2560</tt:Width></trt:Profiles>"
      "<trt:Profiles token=\"m2\"><tt:SourceToken>V1</tt:SourceToken><tt:Encoding>h264</tt:Encoding>"
      "<tt:Width>1280</tt:Width></trt:Profiles>"
      "<trt:Profiles token=\"m3\"><tt:SourceToken>V1</tt:SourceToken><tt:Encoding>JPEG</tt:Encoding>"
      "<tt:Width>640</tt:Width></trt:Profiles>"
      "<trt:PROFILES  token = \"s1\"><tt:SourceToken>V2</tt:SourceToken><tt:Encoding>JPEG</tt:Encoding></trt:Profiles>"
      "<trt:Profiles notoken=\"z\"></trt:Profiles>";
  const auto profiles = parse_onvif_profiles(xml);
  ASSERT_EQ(profiles.size(), 4u);
  EXPECT_EQ(profiles[0].token, "m&1");
  EXPECT_EQ(profiles[3].token, "s1");
  // A profile without a Width element is kept, with width 0.
  EXPECT_EQ(profiles[3].width, 0u);
  // Channels count distinct source tokens, here V1 then V2. Within V1, m&1 is too wide at 2560 and
  // m3 is JPEG, which leaves m2, although its encoding is written in lower case.
  EXPECT_EQ(profile_for_channel(profiles, 1)->token, "m2");  // H264 within 720..1920 first
  // Channel 0 is served like channel 1.
  EXPECT_EQ(profile_for_channel(profiles, 0)->token, "m2");
  // V2 offers nothing but a JPEG profile without a width, and it is still returned: the
  // preferences rank profiles, they do not exclude them.
  EXPECT_EQ(profile_for_channel(profiles, 2)->token, "s1");
  EXPECT_EQ(profile_for_channel(profiles, 3).error().message, "ONVIF 找不到第 3 個通道（此設備共 2 個影像來源）");
  std::vector<OnvifProfile> big{{"a", "V", "H264", 2560}, {"b", "V", "JPEG", 640}};
  // With no H264 profile inside the width range, the 2560 wide H264 one is taken ahead of the JPEG
  // one.
  EXPECT_EQ(profile_for_channel(big, 1)->token, "a");
}

class OnvifProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
    // The database was opened while the fixture was constructed, so a failure shows up here and
    // stops the test before *conn_ is used.
    ASSERT_TRUE(conn_) << conn_.error().message;
    camera_.set_host_unix_now(clock_.now_unix_seconds());
    // Three profiles over two sources. For channel 1, main&1 wins because 1920 still counts as
    // inside the range and 640 does not; its "&" makes the token need escaping in requests.
    camera_.set_profiles({{"main&1", "V1", "H264", 1920}, {"sub", "V1", "H264", 640}, {"nvr2", "V2", "H264", 1280}});
  }
  ProbeRequest request() {
    ProbeRequest r;
    r.brand = "onvif";
    r.host = "127.0.0.1";
    r.port = camera_.port();
    r.username = "admin";
    r.password = "Cam#1";
    return r;
  }
  std::size_t count(const std::string& action) {
    auto a = camera_.actions();
    return static_cast<std::size_t>(std::count(a.begin(), a.end(), action));
  }

  test::ScopedEnv env_;
  // Member order matters: scoped_ takes clock_, and conn_ opens a file inside dir_. Destruction
  // runs backwards, so the connection is gone before the directory.
  test::FakeClock clock_;
  ScopedClock scoped_{clock_};
  test::TempDir dir_;
  Result<db::Connection> conn_ = db::open_database(dir_.file("t.db"));
  test::OnvifCamera camera_{"admin", "Cam#1"};
};

TEST_F(OnvifProbe, FindsTheSnapshotOfTheChannelWithTheCameraClock) {
  // An hour between the camera's clock and the host's must not make the probe fail.
  camera_.set_clock_ahead(3600);
  auto r = onvif_probe(*conn_, request());
  ASSERT_TRUE(r) << r.error().message;
  const std::string self = "http://127.0.0.1:" + std::to_string(camera_.port());
  EXPECT_EQ(r->resolved_url, self + "/snap.jpg?pwd=cam&ch=1");
  EXPECT_EQ(r->jpeg.size(), 300u);
  EXPECT_EQ(camera_.profile_tokens().front(), "main&amp;1");  // escaped on the wire
  // Checked first because the loop below would also pass on an empty list.
  ASSERT_FALSE(camera_.created_times().empty());
  for (const auto& c : camera_.created_times()) EXPECT_FALSE(c.empty());
  // The dialog saves the masked URL; the save maps it back.
  EXPECT_EQ(find_probed_url(self + "/snap.jpg?pwd=***&ch=1", "admin", "Cam#1", std::chrono::steady_clock::now()),
            r->resolved_url);

  auto nvr = request();
  nvr.channel = 2;
  ASSERT_TRUE(onvif_probe(*conn_, nvr));
  // The token list keeps growing across probes, so the newest request is at the back.
  EXPECT_EQ(camera_.profile_tokens().back(), "nvr2");
  nvr.channel = 3;
  EXPECT_EQ(onvif_probe(*conn_, nvr).error().message, "ONVIF 找不到第 3 個通道（此設備共 2 個影像來源）");
}

TEST_F(OnvifProbe, RefusesForeignAddressesAndStopsAtAWrongPassword) {
  camera_.set_snapshot_host("10.0.0.99");
  auto r = onvif_probe(*conn_, request());
  ASSERT_FALSE(r);
  // The text goes on after the semicolon, so just its start is compared.
  EXPECT_TRUE(r.error().message.starts_with("ONVIF 回傳的抓拍網址主機與攝影機 IP 不符，已拒絕；")) << r.error().message;
  EXPECT_EQ(count("trt:GetStreamUri"), 1u);  // the stream was tried instead

  // This camera expects "other" while request() sends "Cam#1". SetUp prepared camera_ alone, so
  // the host time has to be set here too.
  test::OnvifCamera strict{"admin", "other"};
  strict.set_host_unix_now(clock_.now_unix_seconds());
  auto req = request();
  req.port = strict.port();
  auto denied = onvif_probe(*conn_, req);
  ASSERT_FALSE(denied);
  // HTTP 400 is reported as a wrong login, the same as a plain refusal would be.
  EXPECT_EQ(denied.error().message, "攝影機帳號或密碼錯誤（ONVIF HTTP 400）");
  auto actions = strict.actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "trt:GetStreamUri"), 0);
  // No profile or stream request follows the refusal, so the bad password is not tried on further
  // actions.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "trt:GetProfiles"), 0);
}

TEST_F(OnvifProbe, CandidatesAndCustomCameras) {
  auto none = request();
  none.host = "127.0.0.254";
  none.port = 554;  // never an ONVIF port
  EXPECT_EQ(onvif_probe(*conn_, none).error().message,
            "連不上攝影機的 ONVIF 服務（已試 80、2020 埠）；請確認 IP、鏡頭已開啟 ONVIF，或改用「自訂網址」");
  auto scanned = request();
  scanned.port = 0;
  // With port 0 the camera's port is present in xaddr alone, so success means that address was
  // used.
  scanned.xaddr = camera_.device_url();  // found by the scan
  EXPECT_TRUE(onvif_probe(*conn_, scanned));

  ProbeRequest custom;
  custom.brand = "custom";
  custom.snapshot_url = "http://127.0.0.1:" + std::to_string(camera_.port()) + "/snap.jpg";
  auto shot = onvif_probe(*conn_, custom);
  ASSERT_TRUE(shot) << shot.error().message;
  // A custom address comes back unchanged; no ONVIF lookup replaces it.
  EXPECT_EQ(shot->resolved_url, custom.snapshot_url);
  custom.snapshot_url = "";
  EXPECT_EQ(onvif_probe(*conn_, custom).error().message, "自訂網址類型請填寫快照（http/https）或 RTSP 網址");
  custom.brand = "acme";
  // The URL is still empty here, yet the brand is what gets reported, so an unknown brand does not
  // fall into the custom branch.
  EXPECT_EQ(onvif_probe(*conn_, custom).error().message, "不支援的攝影機廠牌類型");
}

}  // namespace
}  // namespace veko::cameras
