/*
 * Serves the cloud pages: dealer lookup, site registration and e-mail verification, contact and
 * feedback, remote access, vendor support and custom host names. A constant table maps each method
 * and path to a handler, and the dispatcher scans it. Handlers parse the form, check it locally,
 * then call the cloud functions or change local state, and many end in tail_answer, which turns a
 * Result into a success or a 400. Remote access edits the shared cloud state under its lock, while
 * support settings change in one database transaction.
 */
#include "web/routes/cloud_routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "auth/audit.h"
#include "auth/email.h"
#include "branch/cloud_state.h"
#include "branch/machine_identity.h"
#include "branch/tunnel_status.h"
#include "clock/clock.h"
#include "cloud.h"
#include "cloud_page.h"
#include "cloud_register.h"
#include "cloud_sync.h"
#include "core/text_units.h"
#include "db/sqlite.h"
#include "platform/http_client.h"

namespace veko::web {
namespace {

using nlohmann::json;

// A missing field and an empty one look the same here; optional_field keeps them apart.
std::string field(const QueryMap& form, std::string_view name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// Lets the contact form distinguish a field that was not sent from one sent empty, for example to
// clear a value.
std::optional<std::string> optional_field(const QueryMap& form, std::string_view name) {
  auto it = form.find(name);
  if (it == form.end()) return std::nullopt;
  return it->second;
}

// The replace handler swaps invalid UTF-8 for a replacement character. With the default handler
// dump would throw, and these bodies can carry text received from the cloud.
ApiResponse json_200(const json& body) { return json_answer("200 OK", body.dump(-1, ' ', false, json::error_handler_t::replace)); }

void audit(const ApiRequest& r, std::string_view action, std::string_view target, bool ok) {
  (void)auth::write_audit(r.connection, r.session.id, action, target, ok ? "ok" : "failed");
}

// Used for audit targets only, so state that cannot be loaded simply gives an empty slug.
std::string saved_slug(const ApiRequest& r) {
  auto s = branch::load_cloud_state(r.database_path);
  return s ? s->slug : std::string();
}

// Success: json_ok with the operation's message; failure: 400 with its text.
ApiResponse tail_answer(const Result<std::string>& result) {
  if (result) return json_ok(*result);
  return json_bad_request(result.error().message);
}

// A failed query and a missing account both give nothing, so callers treat them like an account
// without an address.
std::optional<std::string> account_email(db::Connection& conn, std::int64_t id) {
  auto st = conn.prepare("SELECT email,username FROM auth_accounts WHERE id=?1");
  if (!st) return std::nullopt;
  st->bind_all(id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return auth::account_contact_email(st->text(1), st->text(0));
}

ApiResponse dealer_route(const ApiRequest& r) {
  std::string_view code;
  // Finds the parameter only at the start of the query or after "&", so "xcode=" does not match.
  // For "a=1&code=AB12&x=2" the match is at 4, the value starts at 9 and is cut at the next "&",
  // giving AB12.
  if (const auto at = r.query.find("code="); at != std::string_view::npos && (at == 0 || r.query[at - 1] == '&')) {
    code = r.query.substr(at + 5);
    code = trim_space(code.substr(0, code.find('&')));
  }
  auto refuse = [](std::string_view msg) { return json_200(json{{"ok", false}, {"msg", msg}}); };
  // Only 3 to 12 ASCII letters or digits pass. This is also why the code can go into the URL below
  // without escaping.
  const bool shaped = code.size() >= 3 && code.size() <= 12 &&
                      code.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") ==
                          std::string_view::npos;
  if (!shaped) return refuse("查不到這個代碼");
  platform::HttpRequest req;
  req.url = fmt::format("{}/api/v1/dealer?code={}", cloud_base_url(), code);
  // The request's thread waits for this call, so both time limits are 10 seconds and the body is
  // capped at 16,384 bytes.
  req.timeout = req.connect_timeout = std::chrono::seconds(10);
  req.max_body = 16384;
  auto answer = platform::http_request(req);
  if (!answer) return refuse("無法連線雲端服務，請確認這台電腦可以上網");
  // With exceptions off, a body that is not JSON gives a discarded value. It is not an object, so
  // it falls through to the refusals below.
  const json doc = json::parse(answer->body, nullptr, false);
  if (answer->status == 200 && doc.is_object() && doc.contains("name") && doc["name"].is_string())
    return json_200(json{{"ok", true}, {"name", doc["name"]}});
  if (answer->status == 404) return refuse("查不到這個代碼");
  return refuse(doc.is_object() ? json_text_or(doc, "暫時查不到，請稍後再試") : "暫時查不到，請稍後再試");
}

ApiResponse register_route(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  auto id = branch::machine_identity();
  if (!id) return json_bad_request(id.error().message);
  const RegisterForm f{field(form, "name"),           field(form, "contact"), field(form, "email"),
                       field(form, "phone"),          field(form, "installer_code"),
                       field(form, "terms"),          field(form, "code")};
  auto result = register_site(r.database_path, cloud_base_url(), *id, f);
  // A manual registration that succeeds makes the pending automatic one and its message obsolete,
  // so both settings are emptied.
  if (result) {
    store_setting_or_clear(r.database_path, "cloud_auto_register", "");
    store_setting_or_clear(r.database_path, "cloud_auto_register_msg", "");
  }
  // Runs after the registration so that the slug is read from the state as it stands then.
  audit(r, "cloud_register", "slug=" + saved_slug(r), result.has_value());
  if (result) return json_ok(*result);
  json body = {{"ok", false}, {"msg", result.error().msg}};
  // Field, step and old_email are added only when set, so a client can test for the key to decide
  // what to show.
  if (!result.error().field.empty()) body["field"] = result.error().field;
  if (!result.error().step.empty()) body["step"] = result.error().step;
  if (!result.error().old_email.empty()) body["old_email"] = result.error().old_email;
  return json_answer("400 Bad Request", body.dump(-1, ' ', false, json::error_handler_t::replace));
}

ApiResponse contact_route(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  ContactForm f;
  f.name = field(form, "name");
  f.contact = field(form, "contact");
  f.email = field(form, "email");
  f.phone = field(form, "phone");
  f.installer_code = field(form, "installer_code");
  f.tax_id = optional_field(form, "tax_id");
  f.region = optional_field(form, "region");
  f.customer_note = optional_field(form, "customer_note");
  f.wanted_plans = optional_field(form, "wanted_plans");
  f.upgrade = field(form, "upgrade") == "1";
  auto result = send_contact_request(r.database_path, f);
  const std::string email(trim_space(f.email));
  // Fills in the account's address from the form only if the request was sent, the form has one,
  // the session is not a support session and the account has no contact address yet. An address
  // that already exists is never replaced here.
  if (result && !email.empty() && !r.session.is_support() && !account_email(r.connection, r.session.id))
    (void)r.connection.execute("UPDATE auth_accounts SET email=?1 WHERE id=?2", email, r.session.id);
  audit(r, "cloud_contact", "slug=" + saved_slug(r), result.has_value());
  return tail_answer(result);
}

ApiResponse feedback_route(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const std::string subject(trim_space(field(form, "subject")));
  const std::string message(trim_space(field(form, "message")));
  if (subject.empty()) return json_bad_request("請填寫主旨");
  // Counts characters rather than bytes: five Chinese characters take 15 bytes in UTF-8 but count
  // as 5. The text is trimmed first, so padding does not help.
  if (utf8_chars(message) < 5) return json_bad_request("請填寫至少 5 個字的詳細說明");
  const json body = {{"kind", trim_space(field(form, "kind"))},   {"subject", subject},
                     {"message", message},                        {"contact", trim_space(field(form, "contact"))},
                     {"email", trim_space(field(form, "email"))}, {"phone", trim_space(field(form, "phone"))},
                     {"diag", trim_space(field(form, "diag"))}};
  return tail_answer(send_cloud_heartbeat(r.database_path, cloud_base_url(), "/api/v1/feedback", body));
}

ApiResponse remote_route(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const bool on = field(form, "enabled") == "1";
  // Login codes for outside access go to the account's address, so switching on requires one and
  // is refused to support sessions. Switching off skips this check. The need_email key tells the
  // client to ask for an address.
  if (on && (r.session.is_support() || !account_email(r.connection, r.session.id)))
    return json_answer("400 Bad Request",
                       json{{"ok", false},
                            {"need_email", true},
                            {"msg", "開啟遠端網址前請先填您的 Email：從外網登入時，驗證碼會寄到這裡。"}}
                           .dump());
  const std::string port_text(trim_space(field(form, "port")));
  std::uint16_t port = 0;
  // An empty field or "0" stores port 0, which stands for automatic choice.
  if (!port_text.empty() && port_text != "0") {
    unsigned long v = 0;
    // Checked before stoul, which throws on text without digits or on overflow. Five digits at
    // most keep the value small: "70000" converts and is then refused by the range, "123456" is
    // never converted.
    const bool digits = port_text.find_first_not_of("0123456789") == std::string::npos && port_text.size() <= 5;
    if (digits) v = std::stoul(port_text);
    if (!digits || v < 1024 || v > 65535) return json_bad_request("遠端專用埠請輸入 1024～65535，或留空自動選擇");
    port = static_cast<std::uint16_t>(v);
  }
  Result<void> saved;
  {
    // The lock covers load, change and save together; otherwise a change saved by another holder
    // in between would be overwritten. It is released before the audit.
    std::lock_guard lock(branch::cloud_state_lock());
    auto state = branch::load_cloud_state(r.database_path);
    if (!state) {
      saved = fail("尚未註冊雲端服務");
    } else {
      state->remote_enabled = on;
      state->remote_port = port;
      saved = branch::save_cloud_state(r.database_path, *state);
    }
  }
  audit(r, on ? "cloud_remote_on" : "cloud_remote_off", "port=" + port_text, saved.has_value());
  if (!saved) return json_bad_request(saved.error().message);
  // Set only after the new state is saved, so whoever reacts to the flag finds the new values.
  branch::tunnel_wake().store(true);
  return json_ok(on ? "遠端網址開啟中，連線需要幾秒鐘" : "遠端網址已關閉");
}

// Settings, session revocation and the audit entry commit together. Unlike the audit helper, this
// one propagates a failed entry, and the change is then not committed.
Result<void> save_support(const ApiRequest& r, bool on, const std::string& group_text, bool lan) {
  db::Connection& c = r.connection;
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(c, db::TxMode::Immediate));
  std::string stored_group;
  if (!group_text.empty()) {
    // Relies on support_route having checked for digits only and at most 18 of them, which always
    // fits a 64-bit integer.
    const std::int64_t group = std::stoll(group_text);
    // The outer optional tells whether the group exists, the inner one whether its builtin column
    // is null.
    VEKO_TRY_ASSIGN(auto builtin, c.query_optional<std::optional<std::string>>(
                                      "SELECT builtin FROM auth_groups WHERE id=?1", group));
    if (!builtin) return fail("群組已不存在，請重新整理");
    // The system group is stored as an empty value, the same as choosing no group.
    if (*builtin != std::optional<std::string>("system")) stored_group = group_text;
  }
  constexpr std::string_view kUpsert =
      "INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
  VEKO_TRY(c.execute(kUpsert, "support_enabled", on ? "1" : "0"));
  VEKO_TRY(c.execute(kUpsert, "support_group", stored_group));
  VEKO_TRY(c.execute(kUpsert, "support_lan", lan ? "1" : "0"));
  // Switching off also ends the support sessions already open, in the same transaction as the
  // setting.
  if (!on) {
    VEKO_TRY(c.execute("UPDATE auth_support_sessions SET revoked=1 WHERE revoked=0"));
    // Tickets issued before this moment no longer open a session.
    VEKO_TRY(c.execute(kUpsert, "support_revoked_before", std::to_string(clock().now_unix_seconds())));
  }
  VEKO_TRY(auth::write_audit(c, r.session.id, "support_setting",
                             fmt::format("{}; group={}; lan={}", on ? "enabled" : "disabled; sessions revoked",
                                         stored_group, lan),
                             "ok"));
  return tx.commit();
}

// Checks the group's form here and its existence in save_support. The sync that follows the commit
// is a best effort: its result is dropped, so the settings count as saved even when the cloud
// cannot be reached.
ApiResponse support_route(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const std::string group(trim_space(field(form, "group")));
  if (!group.empty() && (group.size() > 18 || group.find_first_not_of("0123456789") != std::string::npos))
    return json_bad_request("群組已不存在，請重新整理");
  if (auto saved = save_support(r, field(form, "enabled") == "1", group, field(form, "lan") == "1"); !saved)
    return json_bad_request(saved.error().message);
  (void)cloud_sync(r.database_path);
  return json_ok("廠商遠端協助設定已儲存");
}

ApiResponse custom_host_route(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  // A refresh asks about the existing host name, so the hostname field is not sent and no audit
  // entry is written.
  const bool refresh = field(form, "refresh") == "1";
  const std::string host(trim_space(field(form, "hostname")));
  const json body = refresh ? json{{"refresh", true}} : json{{"hostname", host}};
  auto result = send_cloud_heartbeat(r.database_path, cloud_base_url(), "/api/v1/custom-host", body);
  if (!refresh) audit(r, "cloud_custom_host", "host=" + host, result.has_value());
  return tail_answer(result);
}

// The handler is a plain function pointer; the lambdas in the table fit because they capture
// nothing.
struct CloudRoute {
  std::string_view method, path;
  ApiResponse (*handle)(const ApiRequest&);
};

constexpr CloudRoute kRoutes[] = {
    {"GET", "/api/cloud", [](const ApiRequest& r) { return json_answer("200 OK", cloud_page_json(r.database_path)); }},
    {"GET", "/api/cloud/dealer", dealer_route},
    {"POST", "/api/cloud/register", register_route},
    {"POST", "/api/cloud/verify",
     [](const ApiRequest& r) { return tail_answer(verify_site_email(r.database_path, field(parse_query(r.body), "code"))); }},
    {"POST", "/api/cloud/resend", [](const ApiRequest& r) { return tail_answer(cloud_resend_code(r.database_path)); }},
    {"POST", "/api/cloud/contact", contact_route},
    {"POST", "/api/cloud/feedback", feedback_route},
    {"POST", "/api/cloud/sync", [](const ApiRequest& r) { return tail_answer(cloud_sync(r.database_path)); }},
    {"POST", "/api/cloud/remote", remote_route},
    {"POST", "/api/cloud/support", support_route},
    {"POST", "/api/cloud/custom-host", custom_host_route},
};

}  // namespace

// Method and path must both match exactly; otherwise the empty answer leaves the request to the
// caller.
RouteAnswer cloud_routes(const ApiRequest& r) {
  for (const auto& route : kRoutes)
    if (route.method == r.method && route.path == r.path) return route.handle(r);
  return std::nullopt;
}

}  // namespace veko::web
