#include "cameras/http_capture.h"

#include <algorithm>
#include <chrono>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "cameras/http_auth.h"
#include "cameras/rtsp_capture.h"
#include "core/text_units.h"
#include "platform/http_client.h"

namespace veko::cameras {
namespace {

constexpr std::string_view kTooLarge = "攝影機回傳圖片超過 1.5 MB 上限（請改用子碼流或調低抓拍解析度）";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Result<CameraHttpResponse> send_once(const CameraHttpClient& client, const CameraUrl& url,
                                     const std::optional<std::pair<std::string, std::string>>& content,
                                     const std::string& authorization, std::size_t body_limit) {
  platform::HttpRequest req;
  req.url = url.url;
  req.method = content ? "POST" : "GET";
  if (content) {
    req.headers.emplace_back("Content-Type", content->first);
    req.body = content->second;
  }
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.timeout = std::chrono::milliseconds(client.timeout_ms);
  // Kept apart from the overall timeout, which may be as long as 10 seconds, so an unreachable
  // camera is given up sooner.
  req.connect_timeout = std::chrono::milliseconds(1500);
  req.max_body = body_limit;
  req.verify_tls = client.verify_tls;
  auto r = platform::http_request(req);
  if (!r) {
    if (r.error().code == "too_large") return fail(std::string(kTooLarge));
    return fail(fmt::format("無法連線攝影機：{}", r.error().message));
  }
  CameraHttpResponse out;
  out.status = static_cast<std::uint16_t>(r->status);
  // A camera may offer Basic and Digest in separate headers, so every one is collected.
  for (auto& [name, value] : r->headers)
    if (iequal(name, "WWW-Authenticate")) out.www_authenticate.push_back(value);
  out.body = std::move(r->body);
  return out;
}

// Compares the top bits only: 0xAC140101 >> 20 is 0xAC1, the same as for 0xAC100000, so it lies in
// that /12. bits must be 1 to 32, since a shift by 32 is undefined.
bool in4(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

}  // namespace

bool is_jpeg(std::string_view b) {
  return b.size() >= 17 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[2]) == 0xFF;
}

bool is_local_camera_address(std::string_view ip) {
  const std::string s(ip);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    const std::uint32_t a = ntohl(a4.s_addr);
    return in4(a, 0x7F000000, 8) || in4(a, 0xA9FE0000, 16) || in4(a, 0x0A000000, 8) || in4(a, 0xAC100000, 12) ||
           in4(a, 0xC0A80000, 16);
  }
  in6_addr a6{};
  // A host name parses as neither family and counts as not local.
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
  const auto* b = a6.s6_addr;
  // An IPv4 address wrapped in IPv6 is judged by the IPv4 ranges.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return is_local_camera_address(fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]));
  return IN6_IS_ADDR_LOOPBACK(&a6) || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

CameraHttpClient camera_http_client(const CameraUrl& url, std::uint32_t timeout_ms, bool allow_insecure_tls) {
  // Verification is off only when the caller allows it and the address is local. A timeout of 200
  // becomes 500, 60,000 becomes 10,000.
  return {std::clamp<std::uint32_t>(timeout_ms, 500, 10'000), !(allow_insecure_tls && is_local_camera_address(url.ip))};
}

Result<CameraHttpResponse> camera_http_request(const CameraHttpClient& client, const CameraUrl& url,
                                               const std::optional<std::pair<std::string, std::string>>& content,
                                               const std::string& username, const std::string& password,
                                               std::size_t body_limit) {
  // Sent without an Authorization header first: a Digest answer needs the nonce from the camera's
  // 401.
  VEKO_TRY_ASSIGN(auto first, send_once(client, url, content, {}, body_limit));
  if (first.status != 401 || username.empty()) return first;
  const auto choice = choose_auth_challenge(first.www_authenticate);
  std::string authorization;
  switch (choice.kind) {
    case AuthChoice::Kind::basic:
      authorization = basic_authorization(username, password);
      break;
    case AuthChoice::Kind::digest: {
      // Method and path must match the request being repeated, because both are hashed; the
      // counter is 1 since the nonce is used once.
      auto h = digest_authorization(choice.challenge, content ? "POST" : "GET", url.path, username, password, 1);
      if (!h) return fail("攝影機 Digest 驗證格式不支援");
      authorization = std::move(*h);
      break;
    }
    case AuthChoice::Kind::none:
      return fail("攝影機要求不支援的 HTTP 驗證方式");
  }
  // A second 401 is returned to the caller, not answered again.
  return send_once(client, url, content, authorization, body_limit);
}

Result<CapturedImage> fetch_camera_snapshot(const CaptureRequest& request) {
  if (trim_space(request.url).starts_with("rtsp://")) return rtsp_capture_jpeg(request);
  VEKO_TRY_ASSIGN(auto url, check_camera_url(request.url));
  const auto client = camera_http_client(url, request.timeout_ms, request.allow_insecure_tls);
  // Started before the first exchange, so the latency includes a repeated request after a 401.
  const auto start = std::chrono::steady_clock::now();
  VEKO_TRY_ASSIGN(auto r, camera_http_request(client, url, std::nullopt, request.username, request.password,
                                              kMaxCameraPictureBytes));
  if (r.status == 200) {
    if (!is_jpeg(r.body)) return fail("攝影機未回傳有效的 JPEG 圖片（可能需改為子碼流或由 ONVIF 取得快照網址）");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return CapturedImage{std::move(r.body), static_cast<std::uint64_t>(ms.count())};
  }
  // A redirect ends the capture, as its target has not passed check_camera_url.
  if (r.status >= 300 && r.status <= 399) return fail(fmt::format("攝影機回傳重導向（HTTP {}），已基於安全規則拒絕", r.status));
  if (r.status == 401 || r.status == 403) return fail(fmt::format("攝影機帳號或密碼錯誤（HTTP {}）", r.status));
  return fail(fmt::format("攝影機回傳 HTTP {}（網址：{}）", r.status, mask_url_password(url.url)));
}

}  // namespace veko::cameras
