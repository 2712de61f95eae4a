/*
 * Manages an account's browser push subscriptions and the time it last saw its notifications.
 * self_push_routes dispatches by method and path; subscribe and unsubscribe change the
 * subscription rows, status lists them with the public key a browser needs to subscribe, and
 * send_test pushes a message to them and reports the outcome. The handlers work on the request's
 * own connection and take the account from the session, not from the form. Only the table of
 * recent tests is kept in memory between requests.
 */
#include "web/routes/self_push.h"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/account_profile.h"
#include "clock/clock.h"
#include "core/base64.h"
#include "web_push/deliver.h"
#include "web_push/endpoint.h"
#include "web_push/send.h"
#include "web_push/vapid.h"

namespace veko::web {
namespace {

using web_push::PushOutcome;

std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Drops control characters and keeps at most 200 characters, counted as characters and not bytes,
// so the cut does not split a multi-byte one. "A\tB" becomes "AB" and counts as 2.
std::string clean_user_agent(std::string_view ua) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < ua.size() && chars < 200;) {
    const auto c = static_cast<unsigned char>(ua[i]);
    // The lead byte of a UTF-8 sequence tells its length.
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The controls U+0080 to U+009F are encoded as C2 followed by 80 to 9F, so the second byte is
    // needed to recognize them.
    const bool c1 = c == 0xC2 && i + 1 < ua.size() && static_cast<unsigned char>(ua[i + 1]) <= 0x9F;
    if (!(c < 0x20 || c == 0x7F || c1)) {
      out.append(ua.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return out;
}

ApiResponse subscribe(const ApiRequest& r, const QueryMap& form) {
  auto get = [&](const char* k) { auto it = form.find(k); return it == form.end() ? std::string() : it->second; };
  auto endpoint = web_push::check_push_endpoint(get("endpoint"));
  if (!endpoint) return json_bad_request(endpoint.error().message);
  auto key = base64url_decode(get("p256dh"));
  if (!key) return json_bad_request("推播公鑰格式無效");
  // An uncompressed P-256 point is the byte 0x04 followed by two 32-byte coordinates: 1 + 32 + 32
  // = 65.
  if (key->size() != 65 || (*key)[0] != 0x04) return json_bad_request("推播公鑰必須為 65 位元組 P-256 未壓縮點");
  auto secret = base64url_decode(get("auth"));
  if (!secret) return json_bad_request("推播驗證密鑰格式無效");
  if (secret->size() != 16) return json_bad_request("推播驗證密鑰必須為 16 位元組");
  const std::int64_t account = r.session.id;
  // The endpoint identifies a browser's subscription. When it is already stored, perhaps under
  // another account, the row moves to the current account with new keys and a cleared error, so
  // one browser never has two rows. Encoding the decoded bytes again stores the keys in one
  // uniform spelling.
  auto saved = r.connection.execute(
      "INSERT INTO auth_push_subscriptions(account_id,endpoint,p256dh,auth,user_agent,last_error) "
      "VALUES(?1,?2,?3,?4,?5,'') ON CONFLICT(endpoint) DO UPDATE SET account_id=excluded.account_id,"
      "p256dh=excluded.p256dh,auth=excluded.auth,user_agent=excluded.user_agent,last_error=''",
      account, *endpoint, base64url_encode(bytes_text(*key)), base64url_encode(bytes_text(*secret)),
      clean_user_agent(header_value(r.headers, "user-agent")));
  // Only the insert decides the answer. The cleanup after it keeps the account's ten most recently
  // used subscriptions, counting creation time for those never used, and its own result is
  // ignored.
  if (!saved) return json_bad_request(saved.error().message);
  (void)r.connection.execute(
      "DELETE FROM auth_push_subscriptions WHERE account_id=?1 AND id NOT IN (SELECT id FROM "
      "auth_push_subscriptions WHERE account_id=?1 ORDER BY COALESCE(last_used_at,created_at) DESC,id DESC LIMIT 10)",
      account);
  return json_ok("已開啟背景推播");
}

ApiResponse unsubscribe(const ApiRequest& r, const QueryMap& form) {
  // Without the table there is nothing to remove, which counts as success.
  if (!web_push::push_subscriptions_table_exists(r.connection)) return json_ok("已關閉背景推播");
  auto it = form.find("endpoint");
  const std::string endpoint(it == form.end() ? "" : trim(it->second));
  // No endpoint means every device of the account. Both statements filter on the account, so
  // another account's endpoint deletes nothing, though the answer is still a success.
  auto done = endpoint.empty()
                  ? r.connection.execute("DELETE FROM auth_push_subscriptions WHERE account_id=?1", r.session.id)
                  : r.connection.execute("DELETE FROM auth_push_subscriptions WHERE account_id=?1 AND endpoint=?2",
                                         r.session.id, endpoint);
  return done ? json_ok("已關閉背景推播") : json_bad_request(done.error().message);
}

// The order of the tests matters because user agents name other systems too: iPhones mention "Mac
// OS" and Android mentions "Linux", so the more specific names come first.
std::string device_label(std::string_view user_agent) {
  const std::string ua = ascii_lower(user_agent);
  auto has = [&](std::string_view s) { return ua.find(s) != std::string::npos; };
  const char* device = has("iphone") ? "iPhone" : has("ipad") ? "iPad" : has("android") ? "Android"
                       : has("windows") ? "Windows" : has("macintosh") || has("mac os") ? "Mac"
                       : has("linux") ? "Linux" : "裝置";
  // Edge also names Chrome and Safari, and Chrome also names Safari, so Safari is tested last. A
  // Chrome agent on Windows yields "Windows / Chrome".
  const char* browser = has("edg/") || has("edgios") || has("edga") ? "Edge" : has("chrome") || has("crios") ? "Chrome"
                        : has("firefox") || has("fxios") ? "Firefox" : has("safari") ? "Safari" : "瀏覽器";
  return fmt::format("{} / {}", device, browser);
}

ApiResponse status(const ApiRequest& r) {
  auto keys = web_push::vapid_keys(r.connection);
  if (!keys) return json_answer("500 Internal Server Error", json_message(false, keys.error().message));
  // Made an array from the start so that an account without devices gets [] and not null.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  if (web_push::push_subscriptions_table_exists(r.connection)) {
    auto st = r.connection.prepare(
        "SELECT id,endpoint,user_agent,created_at,COALESCE(last_used_at,''),last_error FROM auth_push_subscriptions "
        "WHERE account_id=?1 ORDER BY COALESCE(last_used_at,created_at) DESC,id DESC");
    if (!st) return json_answer("500 Internal Server Error", json_message(false, st.error().message));
    st->bind_all(r.session.id);
    auto read = st->each_row([&](const db::Statement& row) {
      devices.push_back({{"id", row.int64(0)}, {"endpoint", row.text(1)}, {"label", device_label(row.text(2))},
                         {"created_at", row.text(3)}, {"last_used_at", row.text(4)}, {"last_error", row.text(5)}});
    });
    if (!read) return json_answer("500 Internal Server Error", json_message(false, read.error().message));
  }
  nlohmann::ordered_json out = {{"ok", true},           {"available", true},
                                {"remote", r.remote},   {"vapid_public_key", keys->public_key},
                                {"count", devices.size()}, {"devices", devices}};
  return json_answer("200 OK", out.dump());
}

// At most one test a account every 10 s, for the life of the process.
std::optional<std::int64_t> test_wait(std::int64_t account) {
  // Guards the map below, since requests for tests may run on several threads at once.
  static std::mutex mu;
  static std::map<std::int64_t, std::int64_t> last;
  std::lock_guard lock(mu);
  const std::int64_t now = clock().now_unix_seconds();
  // Returns the seconds left: with the last test at 100 and now at 103, that is 10 - 3 = 7. A
  // refused try does not update the entry, so asking again does not prolong the wait.
  if (auto it = last.find(account); it != last.end() && now - it->second < 10) return 10 - (now - it->second);
  last[account] = now;
  return std::nullopt;
}

ApiResponse send_test(const ApiRequest& r, const QueryMap& form) {
  auto it = form.find("endpoint");
  const std::string endpoint(it == form.end() ? "" : trim(it->second));
  auto targets = web_push::account_push_subscriptions(r.connection, r.session.id, endpoint);
  if (!targets) return json_bad_request(targets.error().message);
  if (targets->empty()) return json_bad_request("目前沒有可用的推播訂閱裝置，請先開啟背景推播");
  // Checked after the device list, so a request with no devices does not use up the interval. An
  // accepted one does, even if the sending fails later.
  if (auto wait = test_wait(r.session.id)) return json_bad_request(fmt::format("請稍候 {} 秒後再發送測試推播", *wait));
  auto keys = web_push::vapid_keys(r.connection);
  if (!keys) return json_bad_request(keys.error().message);
  // Anything but exactly "en", including no stored language, gives the Chinese text.
  const bool en = auth::account_language(r.connection, r.session.id) == std::optional<std::string>("en");
  const nlohmann::ordered_json payload = {
      {"title", en ? "Veko Roveva Push Test" : "Veko Roveva 推播測試"},
      {"body", en ? "Background push is working on this device." : "這是一則背景推播測試，代表這台裝置已可接收簽核提醒"},
      {"url", "/self#approvals"},
      {"tag", "veko-push-test"}};
  const std::string subject = web_push::vapid_jwt_subject(r.connection);
  int sent = 0, removed = 0, failed = 0;
  for (const auto& s : *targets) {
    switch (web_push::push_to_subscription(r.connection, s, payload.dump(), *keys, subject, std::chrono::seconds(1))) {
      case PushOutcome::sent: ++sent; break;
      case PushOutcome::removed: ++removed; break;
      case PushOutcome::failed: ++failed; break;
    }
  }
  // One delivery is enough for success. With none, the advice to subscribe again appears only if
  // every target was removed as expired; one removed and one failed gives the general failure
  // text.
  const std::string msg = sent > 0 ? fmt::format("已發送測試推播至 {} 台裝置", sent)
                          : removed > 0 && failed == 0 ? "此裝置推播訂閱已過期並已自動清除，請重新開啟背景推播"
                                                       : "測試推播發送失敗，請檢查主機外網連線或重新訂閱";
  const nlohmann::ordered_json out = {
      {"ok", sent > 0}, {"msg", msg}, {"sent", sent}, {"removed", removed}, {"failed", failed}};
  return json_answer("200 OK", out.dump());
}

ApiResponse mark_seen(const ApiRequest& r) {
  // Sessions with a negative id keep their preferences in a table of their own. Only these two
  // literals can reach the SQL text; the id is bound as a parameter.
  const std::string_view table = r.session.id < 0 ? "auth_support_prefs" : "auth_account_prefs";
  // SQLite's 'now' is UTC, so the added eight hours store the time as UTC+8. The upsert keeps one
  // row per account and key.
  auto saved = r.connection.execute(
      fmt::format("INSERT INTO {}(account_id,key,value) VALUES(?1,'last_seen_notify_at',datetime('now','+8 hours')) "
                  "ON CONFLICT(account_id,key) DO UPDATE SET value=datetime('now','+8 hours'),"
                  "updated_at=datetime('now','+8 hours')",
                  table),
      r.session.id);
  if (!saved) return json_answer("500 Internal Server Error", json_message(false, saved.error().message));
  const nlohmann::ordered_json out = {{"ok", true}, {"seen_at", auth::load_prefs(r.connection, r.session.id)}};
  return json_answer("200 OK", out.dump());
}

}  // namespace

RouteAnswer self_push_routes(const ApiRequest& r) {
  const bool post = r.method == "POST";
  if (r.method == "GET" && r.path == "/api/self/push/status") return status(r);
  if (!post) return std::nullopt;
  // This path lies outside /api/self/push/ and so must be matched before the prefix test turns it
  // away.
  if (r.path == "/api/self/notifications/seen") return mark_seen(r);
  if (!r.path.starts_with("/api/self/push/")) return std::nullopt;
  // Parsed only once the prefix fits, so other POST requests pass through without their body being
  // read here.
  const QueryMap form = parse_query(r.body);
  if (r.path == "/api/self/push/subscribe") return subscribe(r, form);
  if (r.path == "/api/self/push/unsubscribe") return unsubscribe(r, form);
  if (r.path == "/api/self/push/test") return send_test(r, form);
  return std::nullopt;
}

}  // namespace veko::web
