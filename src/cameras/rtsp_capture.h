// Key-frame capture over RTSP/1.0 with RTP interleaved on the one TCP
// connection: DESCRIBE, SETUP of the H.264 track, PLAY, then the stream until
// a key frame decodes, then TEARDOWN. A stream description can never direct
// the client to another host. Each capture owns its connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::cameras {

struct CaptureRequest;
struct CapturedImage;
struct CameraUrl;

Result<CapturedImage> rtsp_capture_jpeg(const CaptureRequest& request);

struct SdpVideo {
  std::optional<int> h264_payload;
  bool h265 = false;
  std::string control;  // the video control, else the first session-level one
  std::string sps, pps;
};
SdpVideo parse_sdp(std::string_view sdp);
// Where SETUP goes: on the camera's own address whatever the description says.
std::string rtsp_control_url(const std::string& base, const std::string& control, const std::string& camera_ip);
// The normalised Content-Base when it names the camera, else the camera URL.
std::string rtsp_base_url(std::string_view content_base, const CameraUrl& camera);

}  // namespace veko::cameras
