// RTSP key-frame capture against a stand-in streaming a clip that x264 encoded.
#include <gtest/gtest.h>

#include <random>

#include <turbojpeg.h>

#include "cameras/camera_registry.h"
#include "cameras/h264_frame.h"
#include "cameras/http_capture.h"
#include "cameras/rtsp_capture.h"
#include "support/camera/h264_clip.h"
#include "support/camera/rtsp_camera.h"
#include "support/http/digest_check.h"
#include "support/scoped_env.h"

namespace veko::cameras {
namespace {

using test::nal_type;

// Captures pictures over RTSP from a local RtspCamera that plays NAL units of a small encoded
// clip. The Rtsp fixture sorts the clip into parameter sets, key frames and P frames; each test
// arranges them into access units, calls capture() and checks the JPEG, the error text or the
// camera's request log. The later tests need no camera: they cover URL building, SDP parsing, key
// frame decoding and the JPEG size limit. jpeg_size reads just the header, enough to compare
// dimensions.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &ht, &sub, &cs);
  tjDestroy(h);
  return {w, ht};
}

class Rtsp : public ::testing::Test {
 protected:
  // Encoded once for the whole suite and shared through the static clip_; tests must treat it as
  // read-only.
  static void SetUpTestSuite() { clip_ = test::encode_h264_clip(320, 240, 4, 2); }
  void SetUp() override {
    env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
    ASSERT_GE(clip_.nals.size(), 6u) << "x264 produced no clip";
    // H.264 NAL types: 7 is the SPS, 8 the PPS, 5 an IDR slice and 1 a non-IDR slice. Other types
    // are left out of the test streams.
    for (const auto& n : clip_.nals) {
      if (nal_type(n) == 7) sps_ = n;
      else if (nal_type(n) == 8) pps_ = n;
      else if (nal_type(n) == 5) idr_.push_back(n);
      else if (nal_type(n) == 1) p_.push_back(n);
    }
    // Tests index idr_[1] and p_[0] directly, so a clip that is too short has to stop here.
    ASSERT_GE(idr_.size(), 2u);
    ASSERT_FALSE(p_.empty());
  }
  // Goes through the general snapshot entry point, so choosing RTSP from the URL is covered as
  // well. Without arguments it sends no login.
  Result<CapturedImage> capture(const test::RtspCamera& cam, const std::string& user = "", const std::string& pw = "") {
    return fetch_camera_snapshot({cam.url(), user, pw, 2500, false});
  }

  static inline test::H264Clip clip_;
  std::string sps_, pps_;
  std::vector<std::string> idr_, p_;
  test::ScopedEnv env_;
};

TEST_F(Rtsp, DigestSessionAndAKeyFrameInFragments) {
  test::RtspCameraConfig cfg{.user = "admin", .password = "Cam#1"};
  cfg.sprop = test::sprop_of(sps_, pps_);
  cfg.stream.access_units = {{sps_, pps_, idr_[0]}, {p_[0]}};
  cfg.stream.fu_payload = 500;  // the key frame goes as many FU-A fragments
  // Keeps the test meaningful: a key frame of 500 bytes or less would fit one payload and never be
  // split.
  ASSERT_GT(idr_[0].size(), 500u);
  test::RtspCamera cam(cfg);
  auto shot = capture(cam, "admin", "Cam#1");
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_TRUE(is_jpeg(shot->jpeg));
  EXPECT_EQ(jpeg_size(shot->jpeg), std::pair(320, 240));
  // Asks for five entries because the closing TEARDOWN may reach the camera's log after capture
  // has already returned.
  const auto log = cam.log_of_at_least(5);
  ASSERT_GE(log.size(), 5u);
  // The three strings are joined, so equality also proves that the first request carried no
  // Authorization.
  EXPECT_EQ(log[0].method + log[0].cseq + log[0].authorization, "DESCRIBE1");
  EXPECT_EQ(log[1].method + log[1].cseq, "DESCRIBE2");
  // The nonce count belongs to the nonce and rises by one with each request that uses it: 1 for
  // the second DESCRIBE, 2 for SETUP, 3 for the request after it.
  EXPECT_EQ(test::digest_fields(log[1].authorization)["nc"], "00000001");
  EXPECT_EQ(log[2].method, "SETUP");
  // The track's relative control value is appended to the camera's URL.
  EXPECT_EQ(log[2].url, cam.url() + "/trackID=1");
  EXPECT_EQ(test::digest_fields(log[2].authorization)["nc"], "00000002");
  EXPECT_EQ(test::digest_fields(log[3].authorization)["nc"], "00000003");
  EXPECT_EQ(log[4].method, "TEARDOWN");
}

TEST_F(Rtsp, StreamShapesThatStillGiveAPicture) {
  struct Case {
    const char* what;
    test::RtspStreamPlan plan;
    // When false, the SDP carries no SPS or PPS, so decoding depends on those sent in the stream.
    // The first case relies on this, and also puts a P frame ahead of the key frame that must be
    // passed over.
    bool sdp_params;
  } cases[] = {
      {"P-frames first, parameter sets only in band", {.access_units = {{p_[0]}, {sps_, pps_, idr_[1]}, {p_[0]}}, .stap_parameter_sets = false}, false},
      {"no marker: the next timestamp ends the unit", {.access_units = {{sps_, pps_, idr_[0]}, {p_[0]}}, .marker = false}, true},
      {"128 stray bytes are skipped", {.access_units = {{sps_, pps_, idr_[0]}, {p_[0]}}, .stray_bytes = 128}, true},
      {"a camera message in the stream", {.access_units = {{p_[0]}, {sps_, pps_, idr_[0]}, {p_[0]}}, .in_stream_message = true}, true},
  };
  for (auto& c : cases) {
    test::RtspCameraConfig cfg;
    if (c.sdp_params) cfg.sprop = test::sprop_of(sps_, pps_);
    cfg.stream = c.plan;
    test::RtspCamera cam(cfg);
    auto shot = capture(cam);
    ASSERT_TRUE(shot) << c.what << ": " << shot.error().message;
    EXPECT_EQ(jpeg_size(shot->jpeg), std::pair(320, 240)) << c.what;
  }
}

TEST_F(Rtsp, FailuresEndWithTheirTexts) {
  struct Case {
    const char* what;
    test::RtspCameraConfig cfg;
    const char* message;
    // Checked in one direction: false requires that the log does not end in TEARDOWN, while true
    // asserts nothing about the log.
    bool teardown;
  } cases[] = {
      {"H.265 only", {.sdp_codec = "H265"}, "此 RTSP 串流為 H.265 編碼，目前僅支援 H.264（請改用副碼流或在攝影機設定切換為 H.264）", false},
      {"unknown codec", {.sdp_codec = "MP4V-ES"}, "RTSP 串流未提供可識別的 H.264 視訊軌道", false},
      {"wrong password", {.user = "admin", .password = "other"}, "攝影機帳號或密碼錯誤（RTSP 401）", false},
      {"129 stray bytes", {}, "未在 RTSP 串流中取得有效的 H.264 關鍵幀（IDR），請確認攝影機編碼為 H.264", true},
      {"never a key frame", {}, "未在 RTSP 串流中取得有效的 H.264 關鍵幀（IDR），請確認攝影機編碼為 H.264", true},
  };
  // One byte more than the 128 that StreamShapesThatStillGiveAPicture accepts, so the two tests
  // together pin the limit. The indexes follow the table's order; a row inserted above moves them.
  cases[3].cfg.stream = {.access_units = {{sps_, pps_, idr_[0]}}, .stray_bytes = 129, .hang_up = true};
  // Parameter sets and P frames arrive, but no IDR slice, so there is nothing a picture could
  // start from.
  cases[4].cfg.stream = {.access_units = {{sps_, pps_}, {p_[0]}, {p_[0]}}, .hang_up = true};
  for (auto& c : cases) {
    test::RtspCamera cam(c.cfg);
    // Each case sends the same login; the "wrong password" camera is the one that expects a
    // different one.
    auto shot = capture(cam, "admin", "Cam#1");
    ASSERT_FALSE(shot) << c.what;
    EXPECT_EQ(shot.error().message, c.message) << c.what;
    const auto log = cam.log();
    const bool torn = !log.empty() && log.back().method == "TEARDOWN";
    if (!c.teardown) {
      EXPECT_FALSE(torn) << c.what;  // failures before PLAY send no TEARDOWN
    }
  }
}

TEST_F(Rtsp, AStaleNonceIsAnsweredOnceMore) {
  test::RtspCameraConfig cfg{.user = "admin", .password = "Cam#1", .stale_once = true};
  cfg.sprop = test::sprop_of(sps_, pps_);
  // A single unit with nothing after it: the picture must not depend on a following frame.
  cfg.stream.access_units = {{sps_, pps_, idr_[0]}};
  test::RtspCamera cam(cfg);
  ASSERT_TRUE(capture(cam, "admin", "Cam#1"));
  const auto log = cam.log();
  ASSERT_GE(log.size(), 4u);
  // The log runs DESCRIBE, DESCRIBE with login, SETUP refused as stale, SETUP again.
  EXPECT_EQ(log[3].method, "SETUP");
  EXPECT_EQ(test::digest_fields(log[3].authorization)["nonce"], "n2");
  // The count starts again at 1 because n2 is a new nonce.
  EXPECT_EQ(test::digest_fields(log[3].authorization)["nc"], "00000001");
}

TEST(RtspUrls, TheDescriptionNeverLeavesTheCamera) {
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  auto camera = check_camera_url("rtsp://10.0.0.5:554/Streaming/101");
  ASSERT_TRUE(camera);
  // The path is taken from the description, the host from the checked camera, and the default port
  // 554 is left out.
  EXPECT_EQ(rtsp_base_url("rtsp://10.0.0.99/other/", *camera), "rtsp://10.0.0.5/Streaming/101");
  // Surrounding spaces are trimmed and the trailing slash survives.
  EXPECT_EQ(rtsp_base_url(" rtsp://10.0.0.5:554/base/ ", *camera), "rtsp://10.0.0.5/base/");
  // An empty control or "*" means the base itself, and relative names are joined with exactly one
  // slash. A leading slash replaces the whole path but keeps port 8554. Absolute URLs keep their
  // path and query while the host is forced to the camera's; one without a path gets "/" before
  // the query.
  struct Case {
    const char* base;
    const char* control;
    const char* url;
  } cases[] = {
      {"rtsp://10.0.0.5/live", "", "rtsp://10.0.0.5/live"},
      {"rtsp://10.0.0.5/live", "*", "rtsp://10.0.0.5/live"},
      {"rtsp://10.0.0.5/live", "trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
      {"rtsp://10.0.0.5/live/", "trackID=1", "rtsp://10.0.0.5/live/trackID=1"},
      {"rtsp://10.0.0.5:8554/live", "/v1", "rtsp://10.0.0.5:8554/v1"},
      {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5:554/live/track2", "rtsp://10.0.0.5/live/track2"},
      {"rtsp://10.0.0.5/live", "rtsp://10.0.0.99/evil/track", "rtsp://10.0.0.5/evil/track"},
      {"rtsp://10.0.0.5/live", "rtsp://evil.example?x", "rtsp://10.0.0.5/?x"},
  };
  for (const auto& c : cases) EXPECT_EQ(rtsp_control_url(c.base, c.control, "10.0.0.5"), c.url) << c.control;
}

TEST(RtspSdp, TracksPayloadsAndParameterSets) {
  // The explicit length is needed: the SPS contains a zero byte, and a plain C string would end
  // after two bytes.
  const std::string sps("\x67\x42\x00\x1e", 4), pps("\x68\xce\x38\x80", 4);
  // The wanted payload is second in the list, its fmtp line comes before its rtpmap line and the
  // codec name is lower case. Neither the session's "*" nor the audio track's control may win over
  // the video track's own.
  auto v = parse_sdp("v=0\r\na=control:*\r\nm=audio 0 RTP/AVP 8\r\na=control:a\r\n"
                     "m=video 0 RTP/AVP 97 98\r\na=fmtp:98 sprop-parameter-sets=" + test::sprop_of(sps, pps) +
                     ";profile-level-id=42001e\r\na=rtpmap:98 h264/90000\r\na=control:v\r\n");
  ASSERT_TRUE(v.h264_payload);
  EXPECT_EQ(*v.h264_payload, 98);
  EXPECT_EQ(v.control, "v");
  EXPECT_EQ(v.sps, sps);
  EXPECT_EQ(v.pps, pps);
  auto h265 = parse_sdp("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n");
  EXPECT_FALSE(h265.h264_payload);
  // H.265 is flagged separately from "no H.264", which lets the capture name the codec in its
  // error.
  EXPECT_TRUE(h265.h265);
  // A video track without its own control line falls back to the session's.
  EXPECT_EQ(parse_sdp("a=control:rtsp://x/\r\nm=video 0 RTP/AVP 96\r\n").control, "rtsp://x/");
}

TEST(KeyFrameJpeg, LargeFramesAreHalvedUntilTheyFit) {
  // 3840 is halved once to 1920, which fits. 4000 is halved to 2000, still too wide, and then to
  // 1000.
  struct Case {
    int width, height, jpeg_width;
  } cases[] = {{3840, 2160, 1920}, {4000, 64, 1000}};
  for (const auto& c : cases) {
    auto clip = test::encode_h264_clip(c.width, c.height, 1, 1);
    std::string sps, pps;
    std::vector<std::string> units;
    for (const auto& n : clip.nals) {
      if (nal_type(n) == 7) sps = n;
      else if (nal_type(n) == 8) pps = n;
      else units.push_back(n);
    }
    auto jpeg = decode_key_frame(sps, pps, units);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    // Two layers: the Result holds decoding errors, the optional inside says whether these units
    // gave a picture.
    ASSERT_TRUE(jpeg->has_value()) << c.width;
    EXPECT_EQ(jpeg_size(**jpeg).first, c.jpeg_width);
  }
  // A key slice without parameter sets is no error, just no picture; value() would throw or abort
  // if it were reported as one.
  EXPECT_FALSE(decode_key_frame("", "", {std::string("\x65\x88\x84", 3)}).value().has_value());

  RgbImage wide{3842, 2, std::vector<std::uint8_t>(3842 * 2 * 3, 10)};
  // Pixels take three bytes, so these are the first channel of the top left 2x2 block: two pixels
  // of row 0 and the two below them, which start at byte 3842 * 3.
  wide.pixels[0] = 1, wide.pixels[3] = 2, wide.pixels[3842 * 3] = 3, wide.pixels[3842 * 3 + 3] = 5;
  auto half = shrink_for_snapshot(wide);
  EXPECT_EQ(half.width, 1921);
  EXPECT_EQ(half.height, 1);
  // The sum is 11, and adding 2 before dividing by 4 gives 3. Plain truncation would give 2, so
  // the rounding is really tested.
  EXPECT_EQ(half.pixels[0], (1 + 2 + 3 + 5 + 2) / 4);
}

TEST(KeyFrameJpeg, QualityDropsWhenTheFirstTryIsTooLarge) {
  // The fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  RgbImage noise{1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 3)};
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>(rng());
  auto jpeg = encode_snapshot_jpeg(noise);
  // Random noise is the worst case: the answer is either a fitting JPEG or the size text.
  if (jpeg) {
    EXPECT_LE(jpeg->size(), kMaxCameraPictureBytes);
    EXPECT_TRUE(is_jpeg(*jpeg));
  } else {
    EXPECT_EQ(jpeg.error().message, "攝影機關鍵幀轉檔後仍超過 1.5 MB 上限（請改用子碼流 stream2）");
  }
}

}  // namespace
}  // namespace veko::cameras
