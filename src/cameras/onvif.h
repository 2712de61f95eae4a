// ONVIF probing, the test shot of the camera dialog: find the device and media
// services, pick the profile of the wanted channel, ask for its snapshot URI
// (else the RTSP stream URI) and take one shot; every URI must stay on the
// camera's own address. A custom camera is only shot. Runs on the request thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/http_capture.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::cameras {

struct ProbeRequest {
  std::optional<std::int64_t> camera_id;
  std::string brand, host;
  std::uint16_t port = 0, channel = 1;
  std::string snapshot_url, xaddr, username, password;
  bool allow_insecure_tls = false;
};

struct ProbeResult {
  std::string resolved_url;
  std::string jpeg;
  std::uint64_t latency_ms = 0;
};

struct OnvifProfile {
  std::string token, source_token, encoding;
  std::uint32_t width = 0;
};

Result<ProbeResult> onvif_probe(db::Connection& conn, const ProbeRequest& request);

// One SOAP 1.2 exchange with WS-Security (when a username is given), Created
// shifted by the camera's clock offset in seconds.
Result<std::string> onvif_soap_call(std::string_view service_url, std::string_view body, std::string_view username,
                                    std::string_view password, bool allow_insecure_tls, std::int64_t clock_offset);
std::string wsse_header(std::string_view username, std::string_view password, std::string_view nonce_bytes,
                        std::string_view created);

std::vector<std::string> xml_element_texts(std::string_view xml, std::string_view local_name);
std::optional<std::uint32_t> xml_first_uint(std::string_view xml, std::string_view local_name);
std::string xml_escape(std::string_view text);
std::string xml_unescape(std::string_view text);
std::vector<OnvifProfile> parse_onvif_profiles(std::string_view xml);
// The profile of channel N (0 counts as 1), or the channel message.
Result<OnvifProfile> profile_for_channel(const std::vector<OnvifProfile>& profiles, std::uint16_t channel);

bool is_camera_auth_error(std::string_view message);
Result<CapturedImage> try_camera_capture(const std::string& url, const std::string& username,
                                         const std::string& password, bool allow_insecure_tls);

}  // namespace veko::cameras
