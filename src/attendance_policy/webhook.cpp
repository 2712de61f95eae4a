/*
 * Checks a webhook address, posts JSON to it and stores the last failure in the settings.
 * Addresses are judged at three points: an IP literal in the URL text, the answers of name
 * resolution, and the address at connection time. The direct send builds the document, posts it
 * and records the outcome. Validation runs again inside each post, so a stored URL can be handed
 * over as it is.
 */
#include "attendance_policy/webhook.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "core/address_policy.h"
#include "core/outbound_url.h"
#include "core/text_units.h"
#include "platform/http_client.h"

namespace veko::attendance_policy {
namespace {

bool special_address(const std::string& ip) { return !is_public_address(ip); }

// Local time to the minute for the error text, with padded numbers such as 09:05; empty when the
// clock cannot be read.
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
  // Read as unsigned so that UTF-8 bytes above 127 pass; as signed values they would be negative
  // and refused.
  for (unsigned char c : url)
    if (c < 33 || c == 127) return fail("Webhook URL 不可超過 500 字元且不可包含空白或控制字元");
  auto split = split_outbound_url(url);
  if (!split) return fail("Webhook URL 格式無效");
  const OutboundUrl& parts = *split;
  if (parts.scheme != "http" && parts.scheme != "https") return fail("Webhook URL 需以 http:// 或 https:// 開頭");
  if (!parts.authority || parts.authority->empty()) return fail("Webhook URL 缺少主機名稱");
  if (parts.authority->find('@') != std::string::npos) return fail("Webhook URL 不可包含帳號密碼欄位");
  if (parts.host.empty()) return fail("Webhook URL 缺少主機名稱");
  if (is_internal_host_name(parts.host)) return fail("Webhook URL 不可指向本機或內部網域名稱");
  // Only literals can be judged here; a host name's addresses are unknown until it is resolved for
  // the request.
  if (is_ip_literal(parts.host)) {
    if (special_address(parts.host)) return fail("Webhook URL 不可指向本機、私有或保留 IP 位址");
  } else if (is_non_standard_numeric_host(parts.host)) {
    return fail("Webhook URL 主機名稱不可為非標準數字 IP 格式");
  }
  return std::string(url);
}

// One special address among several refuses the whole name: a public and a private answer together
// fail.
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
  // A redirect counts as a failure, as its target has not been through the URL check.
  if (answer->status >= 300 && answer->status <= 399)
    return fail(fmt::format("Webhook 不可使用 HTTP 重導向（HTTP {}）", answer->status));
  return answer->status;
}

// The same combined text goes out under both text and content. Invalid UTF-8 is replaced instead
// of making dump throw, and the timestamp is empty when the clock cannot be read.
std::string webhook_message(std::string_view event, std::string_view title, std::string_view message) {
  const std::string text = fmt::format("[Veko Roveva] {}\n{}", title, message);
  auto now = now_utc();
  nlohmann::ordered_json doc = {{"event", event},  {"title", title}, {"message", message},
                                {"text", text},    {"content", text},
                                {"timestamp", now ? rfc3339_local(*now) : std::string()}};
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One row holds the latest outcome: a success overwrites the earlier failure with empty text.
Result<void> record_notify_error(db::Connection& conn, std::string_view title,
                                 const std::optional<std::string>& error) {
  const std::string value = error ? fmt::format("{}「{}」{}", local_minute_stamp(), title, *error) : std::string();
  VEKO_TRY(conn.execute(
      "INSERT INTO app_settings(key,value) VALUES('attendance_notify_last_error',?1) ON CONFLICT(key) DO UPDATE "
      "SET value=excluded.value",
      value));
  return {};
}

// A failed settings write is returned in place of the delivery's outcome; otherwise a failed post
// is both recorded and returned.
Result<long> send_webhook_now(db::Connection& conn, const std::string& url, std::string_view event,
                              std::string_view title, std::string_view message) {
  auto sent = post_webhook(url, webhook_message(event, title, message));
  VEKO_TRY(record_notify_error(conn, title, sent ? std::nullopt : std::optional<std::string>(sent.error().message)));
  return sent;
}

}  // namespace veko::attendance_policy
