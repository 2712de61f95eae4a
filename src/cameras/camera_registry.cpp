/*
 * Checks and normalizes camera input, reads camera limits from app_settings, shapes camera rows as
 * JSON and remembers probed snapshot URLs in memory. Hosts and URLs are reduced to a canonical IP
 * literal before the device address policy sees them. camera_json shows URLs with their passwords
 * masked, and the probe cache leads from such a masked URL back to the real one when the same
 * credentials are given. That cache is shared by the whole process and guarded by its own mutex.
 */
#include "cameras/camera_registry.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/address_policy.h"
#include "core/text_units.h"

namespace veko::cameras {
namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An unsigned decimal with one optional "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // One plus sign was already removed, so "+80" gives 80 while "++80" and "+-80" give nothing.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Scheme {
  std::string_view prefix, name;
  std::uint16_t default_port;
};
// Matching is case-sensitive, and no prefix begins another, so at most one entry fits a URL.
constexpr Scheme kSchemes[] = {{"http://", "http", 80}, {"https://", "https", 443}, {"rtsp://", "rtsp", 554}};

Result<std::uint16_t> parse_port(std::string_view text) {
  auto v = parse_unsigned(text);
  if (!v || *v > 65535) return fail("連接埠無效");
  if (*v == 0) return fail("連接埠須為 1~65535");
  return static_cast<std::uint16_t>(*v);
}

// A failed query, a missing row and a value that is not a number all give none, which lets the
// callers fall back to their defaults.
std::optional<std::int64_t> setting_number(db::Connection& conn, const char* key) {
  auto st = conn.prepare("SELECT value FROM app_settings WHERE key=?1");
  if (!st) return std::nullopt;
  st->bind_all(std::string_view(key));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto v = parse_unsigned(st->text(0));
  if (!v) return std::nullopt;
  // Capped before the conversion so that a huge stored number cannot become negative.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, 1'000'000'000));
}

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
// Touch the list only while holding probe_mutex().
std::vector<ProbeCacheEntry>& probe_cache() {
  static std::vector<ProbeCacheEntry> entries;
  return entries;
}
constexpr std::chrono::seconds kProbeLife{900};

// The caller holds probe_mutex(). An entry exactly 900 seconds old is still kept.
void drop_expired(std::chrono::steady_clock::time_point now) {
  auto& c = probe_cache();
  std::erase_if(c, [&](const ProbeCacheEntry& e) { return now - e.probed_at > kProbeLife; });
}

}  // namespace

const std::vector<CameraPreset>& camera_presets() {
  static const std::vector<CameraPreset> presets = {
      {"onvif", "ONVIF 自動偵測（建議）", 80, true,
       "自動向鏡頭詢問抓拍網址（GetSnapshotUri）或 RTSP 串流（GetStreamUri）；NVR 的通道 N 對應第 N 個影像來源。"},
      {"custom", "自訂網址（HTTP JPEG 或 RTSP）", 80, false,
       "支援 http://、https://（JPEG）與 rtsp://（H.264 關鍵幀），主機必須為內網或授權 IP。"},
  };
  return presets;
}

Result<std::string> check_camera_brand(std::string_view text) {
  const auto t = trim_space(text);
  for (const auto& p : camera_presets())
    if (p.id == t) return std::string(p.id);
  return fail("不支援的攝影機廠牌類型");
}

Result<std::string> check_camera_mode(std::string_view text) {
  const auto t = trim_space(text);
  if (t == "abnormal" || t == "all" || t == "off") return std::string(t);
  return fail("抓拍模式只能為 abnormal、all 或 off");
}

// Parsing and printing again yields one spelling per address, for example "FD00:0::1" becomes
// "fd00::1". Names are not resolved; anything but a literal gives none.
std::optional<std::string> format_ip(std::string_view literal) {
  const std::string s(literal);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, buf, sizeof buf)) return std::string(buf);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return std::string(buf);
  return std::nullopt;
}

Result<std::string> parse_camera_host(std::string_view text) {
  auto t = trim_space(text);
  // The size test also keeps front() and back() off an empty text.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  auto ip = format_ip(t);
  if (!ip) return fail("請輸入有效的 IPv4 或 IPv6 位址");
  VEKO_TRY(check_device_address(*ip));
  return *ip;
}

Result<CameraUrl> check_camera_url(std::string_view text) {
  const auto t = trim_space(text);
  const Scheme* scheme = nullptr;
  for (const auto& s : kSchemes)
    if (t.starts_with(s.prefix)) scheme = &s;
  if (!scheme) return fail("攝影機網址須以 http://、https:// 或 rtsp:// 開頭");
  const auto rest = t.substr(scheme->prefix.size());
  // The host part ends at the first slash or question mark, so an "@" later in the path or query
  // is accepted.
  const auto cut = rest.find_first_of("/?");
  const auto authority = rest.substr(0, cut);
  const std::string_view tail = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
  // Built in one go: GCC 12 at -O3 warns falsely about inserting into a short string.
  const std::string path = tail.empty() ? std::string("/") : fmt::format("{}{}", tail.front() == '?' ? "/" : "", tail);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return fail("網址不可包含嵌入帳密（請填在帳號／密碼欄位）");

  std::string_view host;
  std::uint16_t port = scheme->default_port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("IPv6 網址格式錯誤");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("網址連接埠格式錯誤");
      VEKO_TRY_ASSIGN(port, parse_port(after.substr(1)));
    }
  } else {
    const auto colon = authority.rfind(':');
    // Without a colon the position is npos and substr takes the whole text.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      VEKO_TRY_ASSIGN(port, parse_port(authority.substr(colon + 1)));
    }
  }
  auto ip = format_ip(host);
  if (!ip) return fail("攝影機位址須為 IPv4 或 IPv6 字面值（不使用網域名稱）");
  VEKO_TRY(check_device_address(*ip));

  CameraUrl u{std::string(scheme->name), path, {}, port, *ip};
  // An IPv6 address needs its brackets back, or its colons would run into the port.
  const std::string shown_host = ip->find(':') != std::string::npos ? fmt::format("[{}]", *ip) : *ip;
  u.url = port == scheme->default_port ? fmt::format("{}://{}{}", u.scheme, shown_host, path)
                                       : fmt::format("{}://{}:{}{}", u.scheme, shown_host, port, path);
  return u;
}

// Only query parameters are masked, and all other text is kept as it was: "?user=a&Pass=x&pwd="
// becomes "?user=a&Pass=***&pwd=". The real URL cannot be recovered from the result, which is why
// find_probed_url exists.
std::string mask_url_password(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  bool first = true;
  for (;;) {
    const auto amp = query.find('&');
    const auto param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // Splits at the first equals sign, so a value that contains another one is masked whole.
    const auto eq = param.find('=');
    const std::string key = lower_ascii(param.substr(0, eq));
    // Compared in lower case. "pass" may stand anywhere in the name, while "pwd" and "psw" must
    // end it, as in "userpwd".
    const bool secret = key.find("pass") != std::string::npos || key.ends_with("pwd") || key.ends_with("psw");
    if (eq != std::string_view::npos && eq + 1 < param.size() && secret)
      out += fmt::format("{}=***", param.substr(0, eq));
    else
      out += param;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::uint32_t capture_timeout_ms(std::string_view url) {
  return trim_space(url).starts_with("rtsp://") ? 4500 : 2500;
}

std::int64_t camera_retention_days_setting(db::Connection& conn) {
  auto v = setting_number(conn, "camera_retention_days");
  // A stored 0 becomes 1 and 1000 becomes 365; 60 applies only when no usable number is stored.
  return v ? std::clamp<std::int64_t>(*v, 1, 365) : 60;
}

std::int64_t camera_max_mb_setting(db::Connection& conn) {
  auto v = setting_number(conn, "camera_max_mb");
  return v ? std::clamp<std::int64_t>(*v, 100, 51'200) : 2048;
}

// camera_json reads these columns by position, so the order must match its indexes 0 to 15. The
// password is selected only as a test for being non-empty and never leaves the database here.
const std::string_view kCameraListColumns =
    "id,name,brand,host,port,channel,snapshot_url,username,password!='',allow_insecure_tls,mode,delay_ms,enabled,"
    "last_ok_at,last_error,last_latency_ms";

nlohmann::ordered_json camera_json(const db::Statement& r, const CameraDoors& doors) {
  nlohmann::ordered_json o;
  const auto id = r.int64(0);
  o["id"] = id;
  o["name"] = r.text(1);
  o["brand"] = r.text(2);
  o["host"] = r.text(3);
  o["port"] = r.int64(4);
  o["channel"] = r.int64(5);
  o["snapshot_url"] = mask_url_password(r.text(6));
  o["username"] = r.text(7);
  o["has_password"] = r.int64(8) != 0;
  o["allow_insecure_tls"] = r.int64(9) != 0;
  o["mode"] = r.text(10);
  o["delay_ms"] = r.int64(11);
  o["enabled"] = r.int64(12) != 0;
  // A NULL column becomes JSON null, so no value yet stays distinct from an empty text.
  o["last_ok_at"] = r.is_null(13) ? nlohmann::ordered_json() : nlohmann::ordered_json(r.text(13));
  o["last_error"] = r.text(14);
  o["last_latency_ms"] = r.is_null(15) ? nlohmann::ordered_json() : nlohmann::ordered_json(r.int64(15));
  auto it = doors.find(id);
  // A camera without doors gets an empty array, so the key is present for each camera.
  o["doors"] = it == doors.end() ? nlohmann::ordered_json::array() : nlohmann::ordered_json(it->second);
  return o;
}

// One query serves the whole list. The ordering keeps each camera's door keys sorted, and cameras
// without doors have no entry in the map.
Result<CameraDoors> camera_doors_map(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT camera_id, device_key FROM camera_doors ORDER BY device_key"));
  CameraDoors doors;
  VEKO_TRY(st.each_row([&](db::Statement& r) { doors[r.int64(0)].push_back(r.text(1)); }));
  return doors;
}

// Replaces an entry with the same masked URL and credentials, so the latest probe wins when two
// real URLs differ only in the masked part. The entry's own probe time serves as the current time
// for expiry.
void remember_probed_url(ProbeCacheEntry entry) {
  std::lock_guard lock(probe_mutex());
  drop_expired(entry.probed_at);
  std::erase_if(probe_cache(), [&](const ProbeCacheEntry& e) {
    return e.masked_url == entry.masked_url && e.username == entry.username && e.password == entry.password;
  });
  probe_cache().push_back(std::move(entry));
}

// Both credentials must match as well as the masked URL. The result is a copy, so it stays valid
// after the lock is released.
std::optional<std::string> find_probed_url(std::string_view masked_url, std::string_view username,
                                           std::string_view password, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(probe_mutex());
  drop_expired(now);
  const auto& c = probe_cache();
  for (auto it = c.rbegin(); it != c.rend(); ++it)
    if (it->masked_url == masked_url && it->username == username && it->password == password) return it->real_url;
  return std::nullopt;
}

}  // namespace veko::cameras
