// One HTTP capture against a camera stand-in on loopback: authentication forms,
// refusals and limits, as a camera answers them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cameras/http_capture.h"
#include "core/base64.h"
#include "support/http/digest_check.h"
#include "support/http/scripted_peer.h"
#include "support/scoped_env.h"

namespace veko::cameras {
namespace {

// Runs single snapshot requests against a scripted HTTP peer on loopback and checks both the
// result and the number of requests the camera saw. A capture starts without credentials, and a
// 401 that can be answered leads to exactly one more request. The remaining tests cover refusals,
// the size limit, unreachable cameras, and when certificate checking may be switched off. This
// helper makes a body that passes as a JPEG by its first three bytes, so size must be at least 3.
std::string jpeg(std::size_t size) {
  std::string b(size, 'x');
  b[0] = '\xFF', b[1] = '\xD8', b[2] = '\xFF';
  return b;
}

class HttpCapture : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1"); }
  // The quote in the password shows that it enters the Digest hash and the Basic text unchanged,
  // without the escaping used for quoted header values.
  CaptureRequest request(const test::ScriptedPeer& peer, std::string path = "/snap.jpg") {
    return {peer.base_url() + path, "admin", "Pa\"ss", 2500, false};
  }
  test::ScopedEnv env_;
};

// A 401 reply with an empty body, so the header alone decides what the client does next.
test::PeerReply challenge(std::string value) {
  return test::PeerReply::http(401, "", "text/plain", {{"WWW-Authenticate", std::move(value)}});
}

TEST_F(HttpCapture, DigestIsAnsweredOnceAndTheCameraAcceptsIt) {
  struct Case {
    std::string challenge;
    bool with_qop;
  } cases[] = {
      {R"(Digest realm="cam", qop="auth,auth-int", nonce="n1", opaque="o")", true},
      {R"(Basic realm="cam", Digest realm="cam", nonce="n1", algorithm=SHA-256-sess, qop="auth")", true},
      {R"(Digest realm="cam", nonce="n1")", false},
  };
  for (const auto& c : cases) {
    // Credentials that do not verify get the same challenge again, so a wrong digest ends as a
    // failed capture.
    test::ScriptedPeer peer([&](const test::PeerRequest& r) {
      const auto auth = r.header("Authorization");
      if (auth.empty()) return challenge(c.challenge);
      if (!test::digest_valid(auth, "GET", "cam", "n1", "admin", "Pa\"ss")) return challenge(c.challenge);
      return test::PeerReply::http(200, jpeg(4000), "image/jpeg");
    });
    auto shot = fetch_camera_snapshot(request(peer, "/cgi?chn=1"));
    ASSERT_TRUE(shot) << c.challenge << ": " << shot.error().message;
    EXPECT_EQ(shot->jpeg.size(), 4000u);
    const auto reqs = peer.requests();
    // One request to receive the challenge and one to answer it.
    ASSERT_EQ(reqs.size(), 2u);
    const auto fields = test::digest_fields(reqs[1].header("Authorization"));
    // The digest covers the request target including its query; a path alone would not match what
    // the camera received.
    EXPECT_EQ(fields.at("uri"), "/cgi?chn=1");
    // The third challenge offers no qop, so the answer must leave it out as well.
    EXPECT_EQ(fields.count("qop") == 1, c.with_qop) << c.challenge;
    if (c.with_qop) {
      EXPECT_EQ(fields.at("nc"), "00000001");
    }
  }
}

TEST_F(HttpCapture, BasicForBasicOnlyAndTpLinkCameras) {
  const std::string expected = "Basic " + base64_encode("admin:Pa\"ss");
  // The second value offers both schemes, but its realm is a TP-Link one, so Basic is expected
  // there too.
  for (std::string value : {std::string(R"(Basic realm="x")"),
                            std::string(R"(Digest realm="TP-Link IP-Camera", nonce="1", Basic realm="TP-Link IP-Camera")")}) {
    test::ScriptedPeer peer([&](const test::PeerRequest& r) {
      if (r.header("Authorization") != expected) return challenge(value);
      return test::PeerReply::http(200, jpeg(100), "image/jpeg");
    });
    auto shot = fetch_camera_snapshot(request(peer));
    ASSERT_TRUE(shot) << value << ": " << shot.error().message;
    EXPECT_EQ(peer.request_count(), 2u);
  }
}

TEST_F(HttpCapture, RefusalsCarryTheirTexts) {
  // The request count shows where each capture stops. A wrong password costs two requests, as the
  // second 401 is final. An empty username, a 403, an unknown scheme or a Digest challenge without
  // a nonce ends after the first, because there is nothing to answer with.
  struct Case {
    const char* what;
    std::function<test::PeerReply(const test::PeerRequest&)> reply;
    std::string username;
    std::string message;  // "{port}" stands for the peer's port
    std::size_t requests;
  } cases[] = {
      {"wrong password", [](const test::PeerRequest&) { return challenge(R"(Digest realm="c", nonce="n")"); },
       "admin", "攝影機帳號或密碼錯誤（HTTP 401）", 2},
      {"no username", [](const test::PeerRequest&) { return challenge(R"(Basic realm="c")"); }, "",
       "攝影機帳號或密碼錯誤（HTTP 401）", 1},
      {"forbidden", [](const test::PeerRequest&) { return test::PeerReply::http(403, ""); }, "admin",
       "攝影機帳號或密碼錯誤（HTTP 403）", 1},
      {"other scheme", [](const test::PeerRequest&) { return challenge("Negotiate"); }, "admin",
       "攝影機要求不支援的 HTTP 驗證方式", 1},
      {"digest without nonce", [](const test::PeerRequest&) { return challenge(R"(Digest realm="c")"); }, "admin",
       "攝影機 Digest 驗證格式不支援", 1},
      {"redirect",
       [](const test::PeerRequest&) {
         // The count of one request to the peer, together with the refusal text, shows that the
         // redirect is reported and not followed.
         return test::PeerReply::http(302, "", "", {{"Location", "http://127.0.0.1:1/elsewhere"}});
       },
       "admin", "攝影機回傳重導向（HTTP 302），已基於安全規則拒絕", 1},
      {"16 bytes", [](const test::PeerRequest&) { return test::PeerReply::http(200, jpeg(16), "image/jpeg"); },
       "admin", "攝影機未回傳有效的 JPEG 圖片（可能需改為子碼流或由 ONVIF 取得快照網址）", 1},
      {"not a JPEG", [](const test::PeerRequest&) { return test::PeerReply::http(200, std::string(500, 'a')); },
       "admin", "攝影機未回傳有效的 JPEG 圖片（可能需改為子碼流或由 ONVIF 取得快照網址）", 1},
      {"2 MB", [](const test::PeerRequest&) { return test::PeerReply::http(200, jpeg(2'000'000), "image/jpeg"); },
       "admin", "攝影機回傳圖片超過 1.5 MB 上限（請改用子碼流或調低抓拍解析度）", 1},
      {"not found", [](const test::PeerRequest&) { return test::PeerReply::http(404, "no"); }, "admin",
       "攝影機回傳 HTTP 404（網址：http://127.0.0.1:{port}/a?pwd=***）", 1},
  };
  for (auto& c : cases) {
    test::ScriptedPeer peer(c.reply);
    // The query holds a password, so the 404 message, which quotes the URL, must show it masked.
    auto req = request(peer, "/a?pwd=secret");
    req.username = c.username;
    auto shot = fetch_camera_snapshot(req);
    ASSERT_FALSE(shot) << c.what;
    std::string want = c.message;
    // The peer's port is not known until it runs, so it is filled in here; 6 is the length of
    // "{port}".
    if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(peer.port()));
    EXPECT_EQ(shot.error().message, want) << c.what;
    EXPECT_EQ(peer.request_count(), c.requests) << c.what;
  }
  // The whole 1.5 MiB still passes.
  test::ScriptedPeer peer([](const test::PeerRequest&) {
    // The limit is inclusive: a body of exactly kMaxCameraPictureBytes is accepted, while the
    // 2,000,000 bytes in the table were too many.
    return test::PeerReply::http(200, jpeg(kMaxCameraPictureBytes), "image/jpeg");
  });
  EXPECT_TRUE(fetch_camera_snapshot(request(peer)));
}

TEST_F(HttpCapture, UnreachableAndRtspCameras) {
  // Nothing is expected to listen on port 1, so the connection itself fails. The text after the
  // prefix comes from the system, so it is not compared.
  auto shot = fetch_camera_snapshot({"http://127.0.0.1:1/x", "", "", 600, false});
  ASSERT_FALSE(shot);
  EXPECT_TRUE(shot.error().message.starts_with("無法連線攝影機：")) << shot.error().message;
  // With the switch unset, the same URL is refused by the address check, and the message changes
  // from a connection failure to the loopback rule.
  env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", std::nullopt);
  EXPECT_EQ(fetch_camera_snapshot({"http://127.0.0.1:1/x", "", "", 600, false}).error().message,
            "不可使用本機迴路位址（127.x.x.x、::1）");
}

TEST(CameraTls, SelfSignedCertificatesOnlyOnTheLocalNetwork) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {{"127.0.0.1", true},   {"10.1.2.3", true},      {"172.16.0.1", true}, {"172.32.0.1", false},
               {"192.168.9.9", true}, {"169.254.1.1", true},   {"8.8.8.8", false},   {"fd00::1", true},
               {"fe80::1", true},     {"2001:db8::1", false},  {"::1", true},        {"::ffff:10.0.0.1", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_camera_address(c.ip), c.local) << c.ip;
    CameraUrl url{"https", "/", "", 443, c.ip};
    EXPECT_EQ(camera_http_client(url, 2500, true).verify_tls, !c.local) << c.ip;
    // Without the flag, local addresses are verified as well.
    EXPECT_TRUE(camera_http_client(url, 2500, false).verify_tls);
  }
  // Timeouts are held between 500 and 10,000 ms, so 20 is raised and 20,000 is cut.
  EXPECT_EQ(camera_http_client({"http", "/", "", 80, "10.0.0.1"}, 20, false).timeout_ms, 500u);
  EXPECT_EQ(camera_http_client({"http", "/", "", 80, "10.0.0.1"}, 20'000, false).timeout_ms, 10'000u);
}

}  // namespace
}  // namespace veko::cameras
