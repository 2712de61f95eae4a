#include "web/middleware/key_services.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "clock/clock.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

struct MinuteCount {
  std::int64_t minute = 0;
  int count = 0;
};

struct RateTable {
  std::mutex mutex;
  std::unordered_map<std::string, MinuteCount> counts;
};

RateTable key_uses;
RateTable share_uses;

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::int64_t current_minute() { return clock().now_unix_seconds() / 60; }

// Requires: the table's mutex held.
void prune(RateTable& t, std::size_t limit, std::int64_t minute) {
  if (t.counts.size() < limit) return;
  std::erase_if(t.counts, [minute](const auto& e) { return e.second.minute != minute; });
}

constexpr std::string_view kPageStyle =
    "<style>body{margin:0;font-family:-apple-system,BlinkMacSystemFont,\"PingFang TC\",system-ui,sans-serif;"
    "background:#f4f7fb;color:#1f2937}main{max-width:480px;margin:0 auto;padding:24px 16px}"
    ".mk-invalid,.mk-card{background:#fff;border-radius:16px;padding:24px;box-shadow:0 2px 8px rgba(0,0,0,.06)}"
    "h1{font-size:1.3rem;margin:0 0 8px}</style>";

}  // namespace

bool key_use_limited(const std::string& client) {
  std::lock_guard lock(key_uses.mutex);
  const auto minute = current_minute();
  prune(key_uses, 5001, minute);
  auto it = key_uses.counts.find(client);
  return it != key_uses.counts.end() && it->second.minute == minute && it->second.count > 29;
}

void count_key_use(const std::string& client) {
  std::lock_guard lock(key_uses.mutex);
  const auto minute = current_minute();
  prune(key_uses, 5001, minute);
  MinuteCount& c = key_uses.counts[client];
  if (c.minute != minute) c = MinuteCount{minute, 0};
  ++c.count;
}

bool share_link_minutes_left(const std::string& client) {
  std::lock_guard lock(share_uses.mutex);
  const auto minute = current_minute();
  prune(share_uses, 5001, minute);
  MinuteCount& c = share_uses.counts[client];
  if (c.minute != minute) c = MinuteCount{minute, 0};
  ++c.count;
  return c.count < 31;
}

bool is_mobile_key_token(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string door_display_name(db::Connection& conn, std::string_view device_key) {
  auto row = conn.query_value<std::string>(
      "SELECT CASE WHEN trim(door_name)<>'' THEN trim(door_name) ELSE name END FROM configured_devices "
      "WHERE device_key=?1",
      device_key);
  return row ? *row : std::string();
}

std::optional<std::vector<KeyDoor>> mobile_key_doors(db::Connection&, std::string_view) { return std::nullopt; }

bool mobile_key_exists(db::Connection&, std::string_view) { return false; }

KeyOpenOutcome mobile_key_open(db::Connection& conn, std::string_view key, std::string_view, const std::string& client) {
  if (!mobile_key_exists(conn, key)) count_key_use(client);
  return KeyOpenOutcome{false, "403 Forbidden", "這把鑰匙已失效，請洽管理室", "invalid", std::nullopt};
}

std::string render_invalid_key_page() {
  return fmt::format(
      "<!doctype html><html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">"
      "<meta name=\"robots\" content=\"noindex,nofollow\"><title>手機鑰匙</title>{}</head><body><main>"
      "<section class=\"mk-invalid\"><h1>這把鑰匙已失效</h1><p>這把鑰匙已失效，請洽管理室。</p></section>"
      "</main></body></html>",
      kPageStyle);
}

std::string render_mobile_key_page(const std::vector<KeyDoor>& doors, std::string_view key) {
  std::string rows;
  for (const auto& d : doors)
    rows += fmt::format(
        "<div class=\"mk-item mk-row\"><span class=\"mk-row-name\">{0}</span><div class=\"mk-door-state\" "
        "data-idle=\"點一下開門\" aria-live=\"polite\">點一下開門</div><button class=\"mk-door\" data-device=\"{1}\" "
        "aria-label=\"開啟 {0}\">開門</button></div>",
        html_escape(d.name), html_escape(d.device_key));
  return fmt::format(
      "<!doctype html><html lang=\"zh-Hant\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\">"
      "<link rel=\"manifest\" href=\"/d/{0}/manifest.webmanifest\"><title>開門</title>{1}</head>"
      "<body data-token=\"{0}\"><main><section id=\"mk-doors\" class=\"mk-list\">{2}</section></main>"
      "<script src=\"/d/app.js\" defer></script></body></html>",
      html_escape(ascii_lower(key)), kPageStyle, rows);
}

std::string render_mobile_key_manifest(std::string_view key) {
  const std::string start = json_string(fmt::format("/d/{}", ascii_lower(key)));
  return fmt::format(
      "{{\"name\":\"開門\",\"short_name\":\"開門\",\"lang\":\"zh-Hant\",\"start_url\":{0},\"scope\":{0},"
      "\"display\":\"standalone\",\"background_color\":\"#f4f7fb\",\"theme_color\":\"#2563eb\",\"icons\":[]}}",
      start);
}

}  // namespace veko::web
