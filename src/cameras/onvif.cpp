/*
 * Finds a working picture address for a camera by asking its ONVIF services, and takes one test
 * picture to prove it. onvif_probe settles host, credentials and lock, then either tries a custom
 * address directly or lets Candidate question each device service that answers: clock, media
 * service, profiles, snapshot address and, failing that, the RTSP stream. Replies are read by a
 * small tag scanner that ignores case and namespace prefixes. A login failure is recognised by its
 * message and stops further attempts, while other failures move on to the next way.
 */
#include "cameras/onvif.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "cameras/camera_registry.h"
#include "cameras/camera_save.h"
#include "cameras/camera_secret.h"
#include "cameras/snapshot_queue.h"
#include "clock/clock.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/base64.h"
#include "core/text_units.h"

namespace veko::cameras {
namespace {

constexpr std::size_t kSoapReplyLimit = 524'288;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view first_word(std::string_view tag) {
  const auto end = tag.find_first_of(" \t\r\n\f");
  return tag.substr(0, end);
}

// Drops the namespace prefix, which each camera may choose for itself: trt:Profiles becomes
// profiles.
std::string local_name(std::string_view word) {
  const auto colon = word.rfind(':');
  return lower(colon == std::string_view::npos ? word : word.substr(colon + 1));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The closing tag of `name` at or after `from`: (position of "</", position after ">").
std::optional<std::pair<std::size_t, std::size_t>> closing_tag(std::string_view xml, std::size_t from,
                                                               const std::string& name) {
  // The name must already be lower-case. Nesting is not counted: the first closing tag with that
  // name ends the element.
  for (auto lt = xml.find("</", from); lt != std::string_view::npos; lt = xml.find("</", lt + 2)) {
    const auto gt = xml.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    if (local_name(trim_space(xml.substr(lt + 2, gt - lt - 2))) == name) return std::pair{lt, gt + 1};
  }
  return std::nullopt;
}

std::optional<std::string> token_attribute(std::string_view tag) {
  const std::string low = lower(tag);
  for (auto at = low.find("token"); at != std::string::npos; at = low.find("token", at + 1)) {
    // The attribute must follow white space, so SourceToken= is not taken for it. Positions come
    // from the lowered copy, the value from the original, which keeps its case.
    if (at == 0 || !is_space(low[at - 1])) continue;
    auto i = at + 5;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const char quote = tag[i];
    const auto end = tag.find(quote, i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return xml_unescape(tag.substr(i + 1, end - i - 1));
  }
  return std::nullopt;
}

std::string bracketed(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

bool tcp_port_open(const std::string& ip, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET, a4->sin_port = htons(port), len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6, a6->sin6_port = htons(port), len = sizeof(sockaddr_in6), family = AF_INET6;
  } else {
    return false;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  // errno is read straight after connect, before another call can change it. A socket becomes
  // writable on failure too, so SO_ERROR tells an accepted connection from a refused one; the wait
  // ends after 300 ms.
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    open = ::poll(&p, 1, 300) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
  }
  ::close(fd);
  return open;
}

std::vector<std::string> device_candidates(const ProbeRequest& r, const std::string& ip) {
  // A given service address is used alone, but only if its host is the camera's; otherwise the
  // ports are probed.
  if (auto x = trim_space(r.xaddr); !x.empty()) {
    auto u = check_camera_url(x);
    if (u && u->ip == ip) return {std::string(x)};
  }
  std::vector<std::uint16_t> ports;
  // Port 8000 gives 8000, 80, 2020 and port 80 gives 80, 2020. 554 is left out because it serves
  // RTSP, not HTTP.
  for (std::uint16_t p : {r.port, std::uint16_t{80}, std::uint16_t{2020}})
    if (p != 0 && p != 554 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  // One char each, not a vector of bool, whose packed bits the threads could not write side by
  // side without a race.
  std::vector<char> open(ports.size(), 0);
  {
    // The threads join at the end of this block, so open is complete when read; the waits overlap
    // instead of adding up. The result follows the order of ports, not of answers.
    std::vector<std::jthread> checks;
    for (std::size_t i = 0; i < ports.size(); ++i)
      checks.emplace_back([&, i] { open[i] = tcp_port_open(ip, ports[i]); });
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (open[i]) out.push_back(fmt::format("http://{}:{}/onvif/device_service", bracketed(ip), ports[i]));
  return out;
}

// Shifts the time by the camera's offset so that the token looks current to a camera whose clock
// is wrong.
std::string created_text(std::int64_t offset) {
  auto dt = datetime_from_unix_seconds(clock().now_unix_seconds() + offset);
  return dt ? render_to_string(renderable(*dt), "%Y-%m-%dT%H:%M:%SZ") : std::string("1970-01-01T00:00:00Z");
}

// Sent without a token, since building one needs the offset being asked for. A failed or
// incomplete answer counts as 0, meaning the local clock is used. A camera showing 12:00:00 when
// the local clock says 12:05:00 gives -300.
std::int64_t camera_clock_offset(const std::string& service, const ProbeRequest& r) {
  auto reply = onvif_soap_call(service, "<tds:GetSystemDateAndTime/>", "", "", r.allow_insecure_tls, 0);
  if (!reply) return 0;
  const auto at = lower(*reply).find("utcdatetime");
  if (at == std::string::npos) return 0;
  // Starts at the UTC part so that the fields of a local time placed before it are not read.
  const std::string_view rest = std::string_view(*reply).substr(at);
  auto y = xml_first_uint(rest, "Year"), mo = xml_first_uint(rest, "Month"), d = xml_first_uint(rest, "Day");
  auto h = xml_first_uint(rest, "Hour"), mi = xml_first_uint(rest, "Minute"), s = xml_first_uint(rest, "Second");
  if (!y || !mo || !d || !h || !mi || !s) return 0;
  auto date = date_from_ymd(static_cast<int>(*y), *mo, *d);
  if (!date) return 0;
  auto dt = datetime_from_date_hms(*date, *h, *mi, *s);
  if (!dt) return 0;
  return unix_seconds_of(*dt) - clock().now_unix_seconds();
}

// Questions one device service. It holds references to the probe's arguments and must not outlive
// them; run() sets offset before the calls that use it.
struct Candidate {
  const ProbeRequest& r;
  const std::string& ip;
  const std::string& username;
  const std::string& password;
  std::int64_t offset = 0;

  Result<std::string> call(const std::string& url, std::string_view body) const {
    return onvif_soap_call(url, body, username, password, r.allow_insecure_tls, offset);
  }
  Result<std::string> media_url(const std::string& device, const CameraUrl& at) const {
    auto caps = call(device, "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>");
    // Wrong credentials would fail at the guessed address too, so that error ends the search;
    // after other errors the fallback path on the device's host is tried.
    if (!caps && is_camera_auth_error(caps.error().message)) return std::unexpected(caps.error());
    if (caps)
      for (const auto& x : xml_element_texts(*caps, "XAddr"))
        if (auto u = check_camera_url(x); u && u->ip == ip) return std::string(trim_space(x));
    return fmt::format("http://{}:{}/onvif/media_service", bracketed(at.ip), at.port);
  }
  Result<ProbeResult> shoot(const std::string& url) const {
    VEKO_TRY_ASSIGN(auto shot, try_camera_capture(url, username, password, r.allow_insecure_tls));
    return ProbeResult{url, std::move(shot.jpeg), shot.latency_ms};
  }
  Result<ProbeResult> snapshot(const std::string& media, const OnvifProfile& p) const {
    VEKO_TRY_ASSIGN(auto reply, call(media, fmt::format("<trt:GetSnapshotUri><trt:ProfileToken>{}</trt:ProfileToken>"
                                                        "</trt:GetSnapshotUri>",
                                                        xml_escape(p.token))));
    auto uris = xml_element_texts(reply, "Uri");
    if (uris.empty()) return fail("ONVIF 攝影機未提供抓拍網址（GetSnapshotUri）");
    VEKO_TRY_ASSIGN(auto u, check_camera_url(uris[0]));
    // Credentials may go out with the picture request, so an address on another host is refused.
    if (u.ip != ip) return fail("ONVIF 回傳的抓拍網址主機與攝影機 IP 不符，已拒絕");
    return shoot(std::string(trim_space(uris[0])));
  }
  Result<ProbeResult> stream(const std::string& media, const OnvifProfile& p) const {
    VEKO_TRY_ASSIGN(auto reply,
                    call(media, fmt::format("<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>"
                                            "<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport>"
                                            "</trt:StreamSetup><trt:ProfileToken>{}</trt:ProfileToken>"
                                            "</trt:GetStreamUri>",
                                            xml_escape(p.token))));
    auto uris = xml_element_texts(reply, "Uri");
    if (uris.empty()) return fail("ONVIF 攝影機未提供 RTSP 串流網址（GetStreamUri）");
    VEKO_TRY_ASSIGN(auto u, check_camera_url(uris[0]));
    if (u.ip != ip) return fail("ONVIF 回傳的 RTSP 網址主機與攝影機 IP 不符，已拒絕");
    if (u.scheme != "rtsp") return fail("ONVIF GetStreamUri 回傳的網址不是 rtsp://");
    return shoot(std::string(trim_space(uris[0])));
  }

  Result<ProbeResult> run(const std::string& device) {
    VEKO_TRY_ASSIGN(auto at, check_camera_url(device));
    if (at.ip != ip) return fail("ONVIF 裝置服務位址與攝影機 IP 不符，已拒絕");
    // Must precede the authenticated calls below, which put the offset in their time stamp;
    // without a user name no token is built and the clock is not asked.
    offset = username.empty() ? 0 : camera_clock_offset(device, r);
    VEKO_TRY_ASSIGN(auto media, media_url(device, at));
    VEKO_TRY_ASSIGN(auto reply, call(media, "<trt:GetProfiles/>"));
    const auto profiles = parse_onvif_profiles(reply);
    if (profiles.empty()) return fail("ONVIF 攝影機未回傳任何影像設定檔（Profile）");
    VEKO_TRY_ASSIGN(auto profile, profile_for_channel(profiles, r.channel));
    auto snap = snapshot(media, profile);
    // A wrong password ends the attempt here; other failures fall back to the stream, and if that
    // fails too both messages are joined.
    if (snap || is_camera_auth_error(snap.error().message)) return snap;
    auto live = stream(media, profile);
    if (live) return live;
    return fail(fmt::format("{}；{}", snap.error().message, live.error().message));
  }
};

Result<ProbeResult> probe_onvif(const ProbeRequest& r, const std::string& ip, const std::string& user,
                                const std::string& password) {
  const auto candidates = device_candidates(r, ip);
  if (candidates.empty())
    return fail("連不上攝影機的 ONVIF 服務（已試 80、2020 埠）；請確認 IP、鏡頭已開啟 ONVIF，或改用「自訂網址」");
  Result<ProbeResult> last = fail("");
  for (const auto& device : candidates) {
    Candidate c{r, ip, user, password};
    last = c.run(device);
    // Further devices are tried only after failures other than wrong credentials; the last failure
    // is the one reported.
    if (last || is_camera_auth_error(last.error().message)) return last;
  }
  return last;
}

}  // namespace

// Returns the unescaped text of each matching element, in order. The search resumes after the
// closing tag, so an element nested in one of the same name is not listed separately, and an
// opening tag that is never closed yields nothing.
std::vector<std::string> xml_element_texts(std::string_view xml, std::string_view wanted) {
  const std::string name = lower(wanted);
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const auto lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    const auto gt = xml.find('>', lt);
    if (gt == std::string_view::npos) break;
    const auto tag = xml.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (tag.empty() || tag.front() == '/' || tag.front() == '?' || tag.front() == '!' || tag.back() == '/') continue;
    if (local_name(first_word(tag)) != name) continue;
    if (auto close = closing_tag(xml, pos, name)) {
      out.push_back(xml_unescape(xml.substr(pos, close->first - pos)));
      pos = close->second;
    }
  }
  return out;
}

std::optional<std::uint32_t> xml_first_uint(std::string_view xml, std::string_view name) {
  auto texts = xml_element_texts(xml, name);
  if (texts.empty()) return std::nullopt;
  const auto t = trim_space(texts.front());
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be a number that fits 32 bits: 07 gives 7, while 1920px or an empty text
  // gives nothing.
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Leaves quotes alone, so the result suits element text but not attribute values.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Works in one pass and never rescans its output, so an escaped ampersand followed by lt; stays a
// reference and does not become a bracket. Other references, such as numeric ones, stay as
// written.
std::string xml_unescape(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> refs{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    if (text[i] == '&')
      for (auto [ref, c] : refs)
        if (text.substr(i).starts_with(ref)) {
          out += c, i += ref.size(), matched = true;
          break;
        }
    if (!matched) out += text[i++];
  }
  return out;
}

std::vector<OnvifProfile> parse_onvif_profiles(std::string_view xml) {
  std::vector<OnvifProfile> profiles;
  std::size_t pos = 0;
  for (;;) {
    const auto lt = xml.find('<', pos);
    if (lt == std::string_view::npos) break;
    const auto gt = xml.find('>', lt);
    if (gt == std::string_view::npos) break;
    const auto tag = xml.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (local_name(first_word(tag)) != "profiles") continue;
    auto token = token_attribute(tag);
    // Closing tags such as /trt:Profiles also reduce to profiles; having no token, they are passed
    // over here.
    if (!token) continue;
    const auto close = closing_tag(xml, pos, "profiles");
    const auto body = xml.substr(pos, close ? close->first - pos : std::string_view::npos);
    OnvifProfile p{*token, {}, {}, 0};
    if (auto s = xml_element_texts(body, "SourceToken"); !s.empty()) p.source_token = s.front();
    if (auto e = xml_element_texts(body, "Encoding"); !e.empty()) p.encoding = e.front();
    p.width = xml_first_uint(body, "Width").value_or(0);
    profiles.push_back(std::move(p));
    pos = close ? close->first : xml.size();
  }
  return profiles;
}

// Channels number the distinct video sources in order of first appearance, and 0 means 1. Profiles
// with sources A, A, B make channel 2 source B and channel 3 an error; an empty profile list is an
// error too.
Result<OnvifProfile> profile_for_channel(const std::vector<OnvifProfile>& profiles, std::uint16_t channel) {
  std::vector<std::string> sources;
  for (const auto& p : profiles)
    if (std::find(sources.begin(), sources.end(), p.source_token) == sources.end()) sources.push_back(p.source_token);
  const std::size_t n = channel == 0 ? 1 : channel;
  if (n > sources.size()) return fail(fmt::format("ONVIF 找不到第 {} 個通道（此設備共 {} 個影像來源）", n, sources.size()));
  std::vector<const OnvifProfile*> mine;
  for (const auto& p : profiles)
    if (p.source_token == sources[n - 1]) mine.push_back(&p);
  auto h264 = [](const OnvifProfile* p) { return lower(p->encoding) == "h264"; };
  // Prefers H.264 between 720 and 1920 wide, then H.264 of any width, then the source's first
  // profile. An unreadable width is 0 and fails the range test. The list is never empty, since the
  // source came from a profile.
  for (auto* p : mine)
    if (h264(p) && p->width >= 720 && p->width <= 1920) return *p;
  for (auto* p : mine)
    if (h264(p)) return *p;
  return *mine.front();
}

// Goes by the wording, so the messages built in fetch_camera_snapshot and onvif_soap_call must
// keep this beginning, or probing would go on with a rejected password.
bool is_camera_auth_error(std::string_view m) { return m.starts_with("攝影機帳號或密碼錯誤"); }

Result<CapturedImage> try_camera_capture(const std::string& url, const std::string& username,
                                         const std::string& password, bool allow_insecure_tls) {
  return fetch_camera_snapshot({url, username, password, capture_timeout_ms(url), allow_insecure_tls});
}

std::string wsse_header(std::string_view username, std::string_view password, std::string_view nonce,
                        std::string_view created) {
  // The digest covers the raw nonce bytes, then the time, then the password. The header sends the
  // nonce in Base64 and the same time text, from which the camera repeats the calculation.
  std::string material(nonce);
  material += created;
  material += password;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
  return fmt::format(
      "<s:Header><wsse:Security s:mustUnderstand=\"1\" "
      "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "<wsse:UsernameToken><wsse:Username>{}</wsse:Username>"
      "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">{}</wsse:Password>"
      "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">{}</wsse:Nonce>"
      "<wsu:Created>{}</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header>",
      xml_escape(username), base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)),
      base64_encode(nonce), created);
}

Result<std::string> onvif_soap_call(std::string_view service_url, std::string_view body, std::string_view username,
                                    std::string_view password, bool allow_insecure_tls, std::int64_t offset) {
  VEKO_TRY_ASSIGN(auto url, check_camera_url(service_url));
  if (url.scheme != "http" && url.scheme != "https") return fail("ONVIF SOAP 僅支援 http:// 或 https://");
  std::string header;
  if (!username.empty()) {
    std::array<unsigned char, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return fail("無法取得安全亂數");
    header = wsse_header(username, password, std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()),
                         created_text(offset));
  }
  const std::string envelope = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\">{}<s:Body>{}</s:Body></s:Envelope>",
      header, body);
  const auto client = camera_http_client(url, 2500, allow_insecure_tls);
  // The credentials are passed on as well, so a camera that answers 401 gets HTTP authentication
  // on top of the SOAP token.
  VEKO_TRY_ASSIGN(auto r, camera_http_request(client, url, std::pair{std::string("application/soap+xml; charset=utf-8"), envelope},
                                              std::string(username), std::string(password), kSoapReplyLimit));
  if (r.status == 200) return r.body;
  // A refused login can also arrive as a SOAP fault under another status, so the body is searched
  // too.
  if (r.status == 401 || r.status == 403 || r.body.find("NotAuthorized") != std::string::npos)
    return fail(fmt::format("攝影機帳號或密碼錯誤（ONVIF HTTP {}）", r.status));
  return fail(fmt::format("ONVIF 回應 HTTP {}", r.status));
}

Result<ProbeResult> onvif_probe(db::Connection& conn, const ProbeRequest& r) {
  VEKO_TRY_ASSIGN(auto brand, check_camera_brand(r.brand));
  const std::string url(trim_space(r.snapshot_url));
  std::string ip;
  if (brand == "custom") {
    // An unusable custom address only leaves ip empty here; the address is checked again, and
    // rejected, once its masked parts are resolved.
    if (auto u = check_camera_url(url)) ip = u->ip;
  } else {
    VEKO_TRY_ASSIGN(ip, parse_camera_host(r.host));
  }
  std::string username(trim_space(r.username)), password = r.password;
  if (r.camera_id) {
    VEKO_TRY_ASSIGN(auto cred, resolve_camera_password(conn, *r.camera_id, ip, r.username, r.password, false));
    VEKO_TRY_ASSIGN(password, reveal_camera_password(cred.password));
  }
  std::string real = url;
  if (brand == "custom") {
    VEKO_TRY_ASSIGN(real, resolve_masked_url(conn, r.camera_id, url, username, r.password));
  }

  // Declared before hold so that hold unlocks the mutex before this pointer can release it.
  std::shared_ptr<std::mutex> lock;
  std::unique_lock<std::mutex> hold;
  // A camera with an id shares its lock with other holders, so this waits its turn; one without an
  // id is probed unlocked.
  if (r.camera_id) {
    lock = camera_capture_lock(*r.camera_id);
    hold = std::unique_lock(*lock);
  }
  Result<ProbeResult> result = fail("");
  if (brand == "custom") {
    if (real.empty()) return fail("自訂網址類型請填寫快照（http/https）或 RTSP 網址");
    VEKO_TRY(check_camera_url(real));
    VEKO_TRY_ASSIGN(auto shot, try_camera_capture(real, username, password, r.allow_insecure_tls));
    result = ProbeResult{real, std::move(shot.jpeg), shot.latency_ms};
  } else {
    result = probe_onvif(r, ip, username, password);
  }
  if (!result) return result;
  if (r.camera_id) clear_camera_failures(*r.camera_id);
  // Only an address that masking changes is remembered. The real one is kept with its masked form,
  // user name and the password as typed, the same values resolve_masked_url is given above.
  if (const auto masked = mask_url_password(result->resolved_url); masked != result->resolved_url)
    remember_probed_url({masked, username, r.password, result->resolved_url, std::chrono::steady_clock::now()});
  return result;
}

}  // namespace veko::cameras
