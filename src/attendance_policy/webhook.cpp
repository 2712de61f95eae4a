#include "attendance_policy/webhook.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attendance_ip/networks.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/address_policy.h"
#include "core/text_units.h"
#include "platform/http_client.h"

namespace veko::attendance_policy {
namespace {

bool special_address(const std::string& ip) { return !is_public_address(ip); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct UrlParts {
  std::string scheme;
  std::optional<std::string> authority;  // none without "//"
  std::string host;                      // lower case, no brackets, no trailing dots
};

Result<UrlParts> split_url(std::string_view url) {
  constexpr std::string_view kBad = "Webhook URL 格式無效";
  const auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail(std::string(kBad));
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) return fail(std::string(kBad));
  UrlParts parts;
  parts.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  parts.authority = std::string(authority);
  if (authority.find('@') != std::string_view::npos) return parts;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return fail(std::string(kBad));
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    const auto literal = attendance_ip::parse_ip_address(host);
    if (!literal || !literal->v6) return fail(std::string(kBad));
    if (!port.empty() && !port.starts_with(":")) return fail(std::string(kBad));
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return fail(std::string(kBad));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  parts.host = ascii_lower(host);
  return parts;
}

bool hex_or_decimal_part(std::string_view p) {
  if (p.size() > 2 && (p.starts_with("0x") || p.starts_with("0X")))
    return p.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  return !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
}

// 127.1, 0x7f.1, 2130706433: hosts that some resolvers read as addresses.
bool non_standard_numeric(std::string_view host) {
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    if (!hex_or_decimal_part(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool internal_name(std::string_view h) {
  return h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") || h.ends_with(".internal") ||
         h == "instance-data";
}

std::string local_minute_stamp() {
  auto now = now_utc();
  if (!now) return {};
  const NaiveDateTime l = to_local(*now);
  return fmt::format("{} {:02}:{:02}", write_date(l.date), l.time.hour(), l.time.minute());
}

}  // namespace

Result<std::string> validate_webhook_url(std::string_view text) {
  const std::string_view url = trim_space(text);
  if (url.empty()) return fail("尚未設定 Webhook URL");
  if (url.size() > 500) return fail("Webhook URL 不可超過 500 字元且不可包含空白或控制字元");
  for (unsigned char c : url)
    if (c < 33 || c == 127) return fail("Webhook URL 不可超過 500 字元且不可包含空白或控制字元");
  VEKO_TRY_ASSIGN(auto parts, split_url(url));
  if (parts.scheme != "http" && parts.scheme != "https") return fail("Webhook URL 需以 http:// 或 https:// 開頭");
  if (!parts.authority || parts.authority->empty()) return fail("Webhook URL 缺少主機名稱");
  if (parts.authority->find('@') != std::string::npos) return fail("Webhook URL 不可包含帳號密碼欄位");
  if (parts.host.empty()) return fail("Webhook URL 缺少主機名稱");
  if (internal_name(parts.host)) return fail("Webhook URL 不可指向本機或內部網域名稱");
  if (attendance_ip::parse_ip_address(parts.host)) {
    if (special_address(parts.host)) return fail("Webhook URL 不可指向本機、私有或保留 IP 位址");
  } else if (non_standard_numeric(parts.host)) {
    return fail("Webhook URL 主機名稱不可為非標準數字 IP 格式");
  }
  return std::string(url);
}

Result<std::vector<std::string>> safe_webhook_resolve(const std::string& host) {
  VEKO_TRY_ASSIGN(auto addresses, platform::resolve_host_name(host, platform::IpFamily::any));
  for (const auto& a : addresses)
    if (special_address(a)) return fail(fmt::format("Webhook 目標位址不允許（{}）", a), "permission_denied");
  return addresses;
}

Result<long> post_webhook(const std::string& url, const std::string& json_body) {
  VEKO_TRY_ASSIGN(auto checked, validate_webhook_url(url));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = checked;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json_body;
  req.timeout = std::chrono::seconds(5);
  req.connect_timeout = std::chrono::seconds(5);
  req.max_body = 256 * 1024;
  req.reject_error_status = true;
  req.resolver = [](const std::string& host, platform::IpFamily) { return safe_webhook_resolve(host); };
  // Also refuses at the socket, whatever the resolution gave.
  req.allow_address = [](const std::string& ip) { return !special_address(ip); };
  auto answer = platform::http_request(req);
  if (!answer) return fail(fmt::format("Webhook 發送失敗：{}", answer.error().message));
  if (answer->status >= 300 && answer->status <= 399)
    return fail(fmt::format("Webhook 不可使用 HTTP 重導向（HTTP {}）", answer->status));
  return answer->status;
}

std::string webhook_message(std::string_view event, std::string_view title, std::string_view message) {
  const std::string text = fmt::format("[Veko Roveva] {}\n{}", title, message);
  auto now = now_utc();
  nlohmann::ordered_json doc = {{"event", event},  {"title", title}, {"message", message},
                                {"text", text},    {"content", text},
                                {"timestamp", now ? rfc3339_local(*now) : std::string()}};
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> record_notify_error(db::Connection& conn, std::string_view title,
                                 const std::optional<std::string>& error) {
  const std::string value = error ? fmt::format("{}「{}」{}", local_minute_stamp(), title, *error) : std::string();
  VEKO_TRY(conn.execute(
      "INSERT INTO app_settings(key,value) VALUES('attendance_notify_last_error',?1) ON CONFLICT(key) DO UPDATE "
      "SET value=excluded.value",
      value));
  return {};
}

Result<long> send_webhook_now(db::Connection& conn, const std::string& url, std::string_view event,
                              std::string_view title, std::string_view message) {
  auto sent = post_webhook(url, webhook_message(event, title, message));
  VEKO_TRY(record_notify_error(conn, title, sent ? std::nullopt : std::optional<std::string>(sent.error().message)));
  return sent;
}

}  // namespace veko::attendance_policy
