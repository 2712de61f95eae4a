/*
 * Sorts the routes that work without a login and turns each into a finished answer with its own
 * headers. key_and_share_answer picks the handler by path, and an empty result lets the router
 * carry on with its other routes. Each handler checks the client's rate before it first uses the
 * database. For key pages and shortcuts, malformed requests are counted here, while an actual
 * opening passes the client on to mobile_key_open. Nothing is stored in this code; the counters
 * live behind key_services.h.
 */
#include "web/middleware/key_pages.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/feature_modules.h"
#include "members/members.h"
#include "web/http/text.h"
#include "web/middleware/key_services.h"

namespace veko::web {
namespace {

// The key is part of the page's address, so no-referrer keeps it from travelling along with
// requests the page makes, and no-store keeps the page out of caches. Every line ends in CRLF,
// which lets the policy constants be appended directly.
constexpr std::string_view kPageLines =
    "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Robots-Tag: noindex, nofollow\r\n"
    "X-Content-Type-Options: nosniff\r\n";
// Permits just what the key page uses: its script, the opening request and the manifest from this
// host, and the inline style sheet. Inline scripts are blocked, so page code has to stay in
// /d/app.js.
constexpr std::string_view kKeyCsp =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; manifest-src 'self'\r\n";
// Names no script source, so default-src 'none' blocks every script on the share page.
constexpr std::string_view kShareCsp =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:\r\n";
constexpr std::string_view kShortcutLines =
    "Cache-Control: no-store\nX-Content-Type-Options: nosniff\nReferrer-Policy: no-referrer\n";
constexpr std::string_view kJsonLines = "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kInvalidKey = "這把鑰匙已失效，請洽管理室";

std::string key_page_lines() { return std::string(kPageLines) + std::string(kKeyCsp); }

// Compression is opt-in: only the working key page and its script ask for it.
KeyPageAnswer answer(std::string_view status, std::string_view type, std::string body, std::string extra,
                     bool gzip = false) {
  return KeyPageAnswer{ApiResponse{std::string(status), std::string(type), std::move(body), std::move(extra)}, gzip};
}

// Applies two limits in turn, one per client and one per link token, before reading the database.
// Each refusal renders the same page without a share, so the status tells a limit from a missing
// link, but the page does not say which check failed.
KeyPageAnswer share_page(const std::string& client, std::string_view token, db::Connection& conn) {
  const std::string lines = std::string(kPageLines) + std::string(kShareCsp);
  if (!share_link_minutes_left(client))
    return answer("429 Too Many Requests", kHtml, members::render_member_share_page(std::nullopt), lines);
  if (!members::allow_share_page_open(token))
    return answer("429 Too Many Requests", kHtml, members::render_member_share_page(std::nullopt), lines);
  // Settings that cannot be loaded count as a switched-off members module and give 404.
  auto modules = db::load_feature_modules(conn);
  if (!modules || !modules->members)
    return answer("404 Not Found", kHtml, members::render_member_share_page(std::nullopt), lines);
  std::optional<members::MemberShareView> share;
  // Date and time text come from one clock reading, so they cannot fall on different sides of
  // midnight. If the clock gives no value, share stays empty and the answer is 404.
  if (auto now = now_utc()) {
    const NaiveDateTime local = to_local(*now);
    share = members::resolve_member_share_link(conn, token, write_date(local.date),
                                               render_to_string(renderable(local), "%Y-%m-%d %H:%M:%S"));
  }
  return answer(share ? "200 OK" : "404 Not Found", kHtml, members::render_member_share_page(share), lines);
}

KeyPageAnswer key_page(std::string_view path, const std::string& client, db::Connection& conn) {
  constexpr std::string_view kManifest = "/manifest.webmanifest";
  const bool manifest = path.ends_with(kManifest);
  // A browser fetching the manifest gets plain text on failure; a person opening the page gets the
  // readable notice.
  auto not_found = [&] {
    if (manifest) return answer("404 Not Found", kText, "Not found", std::string(kPageLines));
    return answer("404 Not Found", kHtml, render_invalid_key_page(), key_page_lines());
  };
  // This only asks; the use is counted further down and only for failed keys, so a holder who
  // reloads a working page does not use up the allowance.
  if (key_use_limited(client)) {
    if (manifest) return answer("429 Too Many Requests", kText, "Too many requests", std::string(kPageLines));
    return answer("429 Too Many Requests", kHtml, render_invalid_key_page(), key_page_lines());
  }
  std::string_view key = path.substr(3);
  if (manifest) key.remove_suffix(kManifest.size());
  // The shape is checked before any lookup, so malformed keys cost no database work but still
  // count against the client.
  if (key.empty() || key.find('/') != std::string_view::npos || !is_mobile_key_token(key)) {
    count_key_use(client);
    return not_found();
  }
  auto doors = mobile_key_doors(conn, key);
  if (!doors) {
    // A key that exists but has no page to show at the moment is not counted; only guesses at
    // unknown keys are.
    if (!mobile_key_exists(conn, key)) count_key_use(client);
    return not_found();
  }
  if (manifest)
    return answer("200 OK", "application/manifest+json; charset=utf-8", render_mobile_key_manifest(*doors, key),
                  std::string(kPageLines));
  return answer("200 OK", kHtml, render_mobile_key_page(*doors, key), key_page_lines(), true);
}

KeyPageAnswer shortcut_open(const HttpRequest& req, std::string_view path, const std::string& client,
                            db::Connection& conn) {
  // A plain visit to the copied address is a GET and must not open a door, so the answer explains
  // which method to choose.
  if (req.method != "POST")
    return answer("405 Method Not Allowed", kText, "請用 POST（iPhone 捷徑「取得 URL 內容」方法選 POST）",
                  "Allow: POST\nCache-Control: no-store\n");
  if (key_use_limited(client)) return answer("429 Too Many Requests", kText, "請稍候再試", std::string(kShortcutLines));
  // Drops "/d/" (3) and "/open" (5): "/d/K/open" has 9 characters, leaving 1, "K". For "/d/open"
  // the length wraps round to the largest value, substr stops at the end, and "open" then fails
  // the shape check.
  const std::string_view key = path.substr(3, path.size() - 3 - 5);
  const auto query = parse_query(query_of(req.target));
  const auto door_it = query.find("door");
  const std::string door = door_it == query.end() ? std::string() : door_it->second;
  if (key.find('/') != std::string_view::npos || !is_mobile_key_token(key) || door.empty()) {
    count_key_use(client);
    return answer("404 Not Found", kText, std::string(kInvalidKey), std::string(kShortcutLines));
  }
  const std::string name = door_display_name(conn, door);
  const KeyOpenOutcome o = mobile_key_open(conn, key, door, client);
  // The door name goes in front of the message, except for an invalid key, whose sender should not
  // learn what the door is called. A result without a code compares unequal to "invalid" and keeps
  // the name.
  std::string body = name.empty() || o.code == "invalid" ? o.msg : fmt::format("{}：{}", name, o.msg);
  return answer(o.status, kText, std::move(body), std::string(kShortcutLines));
}

// Checks run from cheap to costly: method, content type, rate, JSON, fields, then the opening
// itself. Each refusal is JSON with a message that the page script can show.
KeyPageAnswer json_open(const HttpRequest& req, const std::string& client, db::Connection& conn) {
  if (req.method != "POST")
    return answer("405 Method Not Allowed", "application/json", json_message(false, "請使用 POST"),
                  "Allow: POST\r\nCache-Control: no-store\r\n");
  // An HTML form cannot send this type, and a browser must ask permission before a script on
  // another site may. The prefix test also accepts "application/json; charset=utf-8".
  if (!ascii_lower(header_value(req.headers, "content-type")).starts_with("application/json"))
    return answer("415 Unsupported Media Type", "application/json", json_message(false, "請使用 application/json"),
                  std::string(kJsonLines));
  if (key_use_limited(client))
    return answer("429 Too Many Requests", "application/json",
                  R"({"code":"rate_limit","msg":"請稍候再試","ok":false})", std::string(kJsonLines));
  // With exceptions turned off, malformed input yields a discarded value instead of throwing.
  const auto body = nlohmann::json::parse(req.body_bytes, nullptr, false);
  if (body.is_discarded())
    return answer("400 Bad Request", "application/json", json_message(false, "資料格式錯誤"), std::string(kJsonLines));
  // A body that is no object, a missing field and a value that is no string all become "", so a
  // single check below covers them together with blank text.
  auto member = [&](const char* name) -> std::string {
    if (!body.is_object()) return {};
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return {};
    return std::string(trim(it->get<std::string>()));
  };
  const std::string token = member("token"), device = member("device");
  if (token.empty() || device.empty())
    return answer("400 Bad Request", "application/json", json_message(false, "缺少鑰匙或門參數"),
                  std::string(kJsonLines));
  const KeyOpenOutcome o = mobile_key_open(conn, token, device, client);
  nlohmann::json out = {{"ok", o.ok}, {"msg", o.msg}};
  // code and state are sent only when set; the page script chooses its reaction by code.
  if (o.code) out["code"] = *o.code;
  if (o.state) out["state"] = *o.state;
  return answer(o.status, "application/json", out.dump(), std::string(kJsonLines));
}

}  // namespace

// The order of the tests matters. "/open" comes before the GET test so that a wrong method gets
// the 405 explanation, and "/d/app.js" comes before key_page, which would take "app.js" for a
// malformed key and count it against the client.
std::optional<KeyPageAnswer> key_and_share_answer(const HttpRequest& req, std::string_view path,
                                                  const std::string& client, db::Connection& conn) {
  if (path.starts_with("/q/")) return share_page(client, path.substr(3), conn);
  if (path == "/api/mobile-key/open") return json_open(req, client, conn);
  if (!path.starts_with("/d/")) return std::nullopt;
  if (path.ends_with("/open")) return shortcut_open(req, path, client, conn);
  if (req.method != "GET") return std::nullopt;
  if (path == "/d/app.js")
    return answer("200 OK", "application/javascript; charset=utf-8", std::string(mobile_key_page_script()),
                  "X-Content-Type-Options: nosniff\r\n", true);
  return key_page(path, client, conn);
}

}  // namespace veko::web
