// One picture from a camera: an HTTP(S) exchange that must return a JPEG (with
// Basic or Digest answered once), or the RTSP key-frame capture for rtsp://.
// Each call builds its own client; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cameras/camera_registry.h"
#include "core/error.h"

namespace veko::cameras {

// Pictures from cameras never exceed this, everywhere.
inline constexpr std::size_t kMaxCameraPictureBytes = 1'572'864;

struct CaptureRequest {
  std::string url, username, password;
  std::uint32_t timeout_ms = 2500;
  bool allow_insecure_tls = false;
};

struct CapturedImage {
  std::string jpeg;
  std::uint64_t latency_ms = 0;
};

struct CameraHttpResponse {
  std::uint16_t status = 0;
  std::vector<std::string> www_authenticate;
  std::string body;
};

// How one call talks HTTP: limits and whether certificates are checked.
struct CameraHttpClient {
  std::uint32_t timeout_ms = 2500;
  bool verify_tls = true;
};

CameraHttpClient camera_http_client(const CameraUrl& url, std::uint32_t timeout_ms, bool allow_insecure_tls);

// GET without a body, POST with one; a 401 is answered once when a username is given.
Result<CameraHttpResponse> camera_http_request(const CameraHttpClient& client, const CameraUrl& url,
                                               const std::optional<std::pair<std::string, std::string>>& content,
                                               const std::string& username, const std::string& password,
                                               std::size_t body_limit);

Result<CapturedImage> fetch_camera_snapshot(const CaptureRequest& request);

// At least 17 bytes starting FF D8 FF.
bool is_jpeg(std::string_view bytes);

// Loopback, link-local or private (RFC 1918, fc00::/7): where a self-signed
// certificate may be accepted on request.
bool is_local_camera_address(std::string_view ip);

}  // namespace veko::cameras
