/*
 * Answers sign-in, first setup, sign-out, password and email changes, the signed-in account's
 * profile, and the audit list with its retention setting. login_answer and setup_answer take a
 * bare connection because no session exists yet; both end in signed_in_answer, which sets the new
 * cookie. handle_auth_routes serves requests that already carry a session and hands unmatched ones
 * to handle_account_routes. AuthListener tells the handlers how the request arrived, which decides
 * the cookie's Secure flag and whether first setup is open.
 */
#include "web/routes/auth.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "attendance_groups/bootstrap.h"
#include "auth/account_profile.h"
#include "auth/audit.h"
#include "auth/audit_log.h"
#include "auth/permission_store.h"
#include "auth/permissions.h"
#include "auth/rights.h"
#include "auth/session.h"
#include "auth/sign_in.h"
#include "branch/branch_host.h"
#include "clock/clock.h"
#include "cloud.h"
#include "cloud_register.h"
#include "db/auth_services.h"
#include "db/feature_modules.h"
#include "db/settings.h"
#include "web/routes/accounts.h"
#include "web/routes/wizard_state.h"

namespace veko::web {
namespace {

using nlohmann::json;


// Returns a complete header line with its CRLF, because extra_headers takes raw header text.
std::string set_cookie_line(std::string_view cookie, bool secure) {
  return fmt::format("Set-Cookie: {}{}\r\n", cookie, secure ? "; Secure" : "");
}

// The remote cookie always carries "; Secure"; the local one where the answer
// leaves over TLS or through the trusted proxy.
bool cookie_secure(auth::TokenKind kind, const AuthListener& l) {
  return kind != auth::TokenKind::session || l.secure_cookie;
}

// The Secure flag follows the kind of the session just created, so login and first setup need no
// cookie rule of their own.
ApiResponse signed_in_answer(const auth::NewSession& s, const AuthListener& l) {
  ApiResponse a = json_answer("200 OK", json_message(true, "登入成功"));
  a.extra_headers = set_cookie_line(s.cookie, cookie_secure(s.session.kind, l));
  return a;
}

bool is_loopback(const std::optional<std::string>& client) {
  if (!client) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, client->c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, client->c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_private_v4(const std::optional<std::string>& client) {
  in_addr v4{};
  if (!client || inet_pton(AF_INET, client->c_str(), &v4) != 1) return false;
  std::uint32_t a = ntohl(v4.s_addr);
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

// Refusal of the first-setup gate, or none when the request may go on.
std::optional<ApiResponse> setup_gate(const Headers& headers,
                                      const std::optional<std::string>& client,
                                      const AuthListener& l) {
  const ApiResponse refused =
      json_answer("403 Forbidden", json_message(false, "首次設定僅限本機且只能建立一次"));
  // Comes before the loopback test: behind a proxy on the same machine the peer address is local
  // even when the real client is not. Names are compared in lower case.
  for (const auto& [name, value] : headers)
    if (name == "forwarded" || name.starts_with("x-forwarded-")) return refused;
  if (is_loopback(client)) return std::nullopt;
  // A private address is let in only on a headless host with lan set. Once the window has closed,
  // the caller gets its own message, because a restart can help here and cannot in the other
  // refusals.
  if (l.lan && l.headless && is_private_v4(client)) {
    if (l.setup_window_open) return std::nullopt;
    return json_answer(
        "403 Forbidden",
        json_message(false,
                     fmt::format("首次設定只在主機啟動後 {} 分鐘內開放；請將主機重新上電，在 {} "
                                 "分鐘內完成設定",
                                 60, 60)));
  }
  return refused;
}

// An empty purpose stays empty, and setup_answer then stores none. An unknown word such as "abc"
// becomes "standalone" and so falls under the terms check.
std::string normalized_purpose(std::string_view p) {
  if (p.empty() || p == "branch" || p == "restore") return std::string(p);
  return "standalone";
}

ApiResponse unauthorized(std::string_view message) {
  return json_answer("401 Unauthorized", json_error(message));
}

// Must run after the logout, so that the ended session is no longer counted as live. It is best
// effort: a missing table or failed query leaves the subscriptions alone and does not affect the
// answer.
void tidy_push_subscriptions(db::Connection& conn, std::int64_t account_id,
                             std::string_view endpoint) {
  auto exists = auth::push_subscriptions_table_exists(conn);
  if (!exists || !*exists) return;
  if (!endpoint.empty())
    (void)conn.execute("DELETE FROM auth_push_subscriptions WHERE account_id=?1 AND endpoint=?2",
                       account_id, endpoint);
  auto live = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM auth_sessions WHERE account_id=?1 AND expires_at>?2", account_id,
      clock().now_unix_seconds());
  // Deletes the account's remaining subscriptions only when the count succeeded and is zero. While
  // another session is unexpired, its devices keep theirs.
  if (live && *live == 0) (void)db::delete_push_subscriptions(conn, account_id);
}

// A failing query reads as false, so a missing table looks like absent hardware and does not break
// the whole profile.
bool query_exists(db::Connection& conn, std::string_view sql) {
  auto v = conn.query_value<bool>(sql);
  return v && *v;
}

// Starts from the default labels and overrides only keys it already has, and only with strings:
// {"terms":{"plan":"A","foo":"B"}} changes plan and drops foo.
json member_terms(db::Connection& conn) {
  json terms = {{"member", "會員"}, {"plan", "會員方案"}, {"join", "入會日"}, {"expire", "到期日"}};
  auto stored = db::read_setting(conn, "member_settings_v1");
  if (!stored || !*stored) return terms;
  // Exceptions are switched off, so broken JSON gives a discarded value; is_object() is then false
  // and the defaults are returned.
  json doc = json::parse(**stored, nullptr, false);
  if (!doc.is_object() || !doc.contains("terms") || !doc["terms"].is_object()) return terms;
  for (auto& [k, v] : doc["terms"].items())
    if (terms.contains(k) && v.is_string()) terms[k] = v;
  return terms;
}

// Extends the session's own JSON with what the client needs to choose its screens. Most lookups
// have a fallback, so one failed query costs a single field and not the answer.
ApiResponse me_answer(const ApiRequest& r, const AuthListener& l) {
  const auth::Session& s = r.session;
  db::Connection& conn = r.connection;
  json me = json::parse(auth::session_json(s), nullptr, false);
  const db::FeatureModules& m = r.modules;
  me["modules"] = {{"scenario", m.scenario},       {"attendance", m.attendance},
                   {"payroll", m.payroll},         {"members", m.members},
                   {"mobile_keys", m.mobile_keys}, {"cameras", m.cameras},
                   {"cameras_supported", true}};
  me["power_savers"] =
      query_exists(conn,
                   "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE retired_at IS NULL "
                   "AND power_saver=1 AND model='H')");
  // Fingerprints count as present when an unretired reader, a vault entry or a job exists, so the
  // flag stays true after the last reader is retired if stored entries remain.
  me["hw"] = {
      {"lifts", query_exists(conn, "SELECT EXISTS(SELECT 1 FROM lift_cars)")},
      {"e_series",
       query_exists(conn,
                    "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE retired_at IS NULL "
                    "AND model='E')")},
      {"branches", query_exists(conn, "SELECT EXISTS(SELECT 1 FROM branches WHERE enabled=1)")},
      {"fingerprints", query_exists(conn,
                                    "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE "
                                    "retired_at IS NULL AND biometric='fp')") ||
                           query_exists(conn, "SELECT EXISTS(SELECT 1 FROM biometric_vault)") ||
                           query_exists(conn, "SELECT EXISTS(SELECT 1 FROM fingerprint_jobs)")}};
  auto card = db::read_setting(conn, "card_display_format");
  // Only a trimmed "aba10" selects that format; a missing, unreadable or other value falls back to
  // "wg34".
  me["card_format"] = (card && *card && trim(**card) == "aba10") ? "aba10" : "wg34";
  auto members =
      conn.query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE person_kind='member'");
  me["members"] = {{"count", members ? *members : 0}, {"terms", member_terms(conn)}};
  me["self_log"] = auth::read_self_service_setting(conn, "log");
  me["remote"] = l.tunnel_with_host;
  // Support accounts also get the LAN switch and their group's name; if the rights cannot be
  // loaded, kDeletedSupportGroup stands in for the name. Other accounts get only support_lan, set
  // to false.
  if (s.is_support()) {
    auto lan = db::read_setting(conn, "support_lan");
    me["support_lan"] = lan && *lan && (**lan == "1" || **lan == "true");
    auto rights = auth::load_group_rights(conn, "");
    me["support_group"] = rights ? rights->group_name : std::string(auth::kDeletedSupportGroup);
  } else {
    me["support_lan"] = false;
  }
  auto missing = auth::account_email_missing(conn, s);
  me["email_missing"] = missing && *missing;
  auto lang = auth::account_language(conn, s.id);
  // A null tells the client that no language was found, which leaves the choice to it.
  me["lang"] = lang ? json(*lang) : json(nullptr);
  // All three conditions are needed: no permissions, a linked employee, and not a manager. A
  // manager without permissions therefore does not count.
  me["pure_employee"] = s.permissions.empty() && s.person_user_no.has_value() && !s.is_manager;
  if (auth::contains(s.permissions, "system"))
    me["branch_host"] = json::parse(branch::branch_host_status_json(r.database_path), nullptr, false);
  // If the wizard state cannot be loaded the key is left out, so a client can tell unknown from
  // not completed.
  if (auto wizard = load_wizard_state(conn)) me["setup_wizard_completed"] = wizard->completed;
  return json_answer("200 OK", me.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A failed logout returns early, leaving cookie and push subscriptions untouched, so the client is
// not told it is signed out while the session may still stand.
ApiResponse logout_answer(const ApiRequest& r, const AuthListener& l) {
  const auth::Session& s = r.session;
  auto done = auth::logout(r.connection, s, header_value(r.headers, "cookie"), l.tunnel_with_host);
  if (!done) return db_error_response(Result<std::string>(std::unexpected(done.error())));
  tidy_push_subscriptions(r.connection, s.id, request_param(r.body, "push_endpoint"));
  ApiResponse a = json_answer("200 OK", json_message(true, "已登出"));
  const bool remote = s.kind != auth::TokenKind::session;
  // The cookie cleared has to be the one this kind of session uses, since local and remote names
  // differ. clearing_cookie takes the Secure flag itself, which is why set_cookie_line is not
  // used.
  a.extra_headers = fmt::format(
      "Set-Cookie: {}\r\n",
      auth::clearing_cookie(remote ? auth::kRemoteSessionCookie : auth::kLocalSessionCookie,
                            remote || l.secure_cookie));
  return a;
}

// The change yields a new session, so the answer carries both a new cookie and a new csrf value;
// the client has to replace the two together.
ApiResponse password_change_answer(const ApiRequest& r, const AuthListener& l) {
  auto s = auth::change_password(r.connection, r.session, request_param(r.body, "current_password"),
                                 request_param(r.body, "new_password"));
  if (!s) return json_answer("400 Bad Request", json_error(s.error().message));
  ApiResponse a = json_answer(
      "200 OK", fmt::format(R"({{"ok":true,"msg":"密碼已更新，其他登入已撤銷","csrf":"{}"}})",
                            s->session.csrf));
  a.extra_headers = set_cookie_line(s->cookie, cookie_secure(s->session.kind, l));
  return a;
}

// Sends back the address as save_own_email returned it, which lets the client show that value and
// not its own input.
ApiResponse my_email_answer(const ApiRequest& r) {
  auto saved = auth::save_own_email(r.connection, r.session, request_param(r.body, "email"));
  if (!saved) return json_answer("400 Bad Request", json_message(false, saved.error().message));
  // Answers go out with "Cache-Control: no-store" already.
  return json_answer("200 OK", fmt::format(R"({{"ok":true,"msg":"Email 已儲存","email":{}}})",
                                           json_string(*saved)));
}

ApiResponse audit_list_answer(const ApiRequest& r) {
  QueryMap q = parse_query(r.query);
  // The returned views point into q, which therefore has to outlive them. Missing text filters
  // become empty strings, while audit_limit and audit_offset receive the optional itself and can
  // tell missing from empty.
  auto get = [&](std::string_view k) -> std::optional<std::string_view> {
    auto it = q.find(k);
    if (it == q.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  auth::AuditQuery query{
      std::string(get("action").value_or("")), std::string(get("from").value_or("")),
      std::string(get("to").value_or("")),     std::string(get("q").value_or("")),
      auth::audit_limit(get("limit")),         auth::audit_offset(get("offset"))};
  auto rows = auth::list_audit(r.connection, query);
  if (!rows) return db_error_response(Result<std::string>(std::unexpected(rows.error())));
  json list = json::array();
  for (const auto& row : *rows)
    list.push_back({{"id", row.id},
                    {"created_at", row.created_at},
                    {"actor", row.actor},
                    {"action", row.action},
                    {"target", row.target},
                    {"outcome", row.outcome}});
  json body = {{"ok", true}, {"rows", std::move(list)}};
  return json_answer("200 OK", body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Only days is read from the database; the default and the bounds are literals in this text and
// have to be changed here by hand.
ApiResponse retention_read_answer(const ApiRequest& r) {
  return json_answer(
      "200 OK",
      fmt::format(R"({{"ok":true,"days":{},"default_days":365,"min_days":30,"max_days":3650}})",
                  db::audit_retention_days(r.connection)));
}

ApiResponse retention_save_answer(const ApiRequest& r) {
  QueryMap form = parse_query(r.body);
  auto it = form.find("days");
  // A missing field and text that is not an unsigned number end in the same 400. Surrounding
  // blanks are trimmed first, so " 90 " is read as 90.
  auto days = it == form.end() ? std::nullopt : auth::parse_unsigned(trim(it->second));
  if (!days) return json_bad_request("保留天數格式無效");
  if (auto saved = auth::save_audit_retention(r.connection, *days); !saved)
    return json_bad_request(saved.error().message);
  (void)auth::write_audit(r.connection, r.session.id, "audit_retention_save",
                          fmt::format("days={}", *days), "saved");
  // Zero means that records are kept for good, so it gets its own wording and not "0 days".
  std::string msg = *days == 0 ? std::string("已設為永久保留一般系統操作紀錄")
                               : fmt::format("已更新一般系統操作紀錄保留天數為 {} 天", *days);
  return json_answer("200 OK",
                     fmt::format(R"({{"ok":true,"days":{},"msg":{}}})", *days, json_string(msg)));
}

}  // namespace

ApiResponse login_answer(db::Connection& conn, std::string_view body, std::string_view client,
                         const AuthListener& listener) {
  auto s =
      auth::login(conn, request_param(body, "username"), request_param(body, "password"), client);
  if (!s) return unauthorized(s.error().message);
  return signed_in_answer(*s, listener);
}

// The order matters: the gate refuses before the database is touched, and existing administrators
// and the terms are checked before the account is created, since a later refusal would leave the
// account behind.
ApiResponse setup_answer(db::Connection& conn, const std::string& database_path, std::string_view body, const Headers& headers,
                         const std::optional<std::string>& client, const AuthListener& listener) {
  if (auto refused = setup_gate(headers, client, listener)) return *refused;
  auto first = auth::needs_first_admin(conn);
  if (!first) return unauthorized(first.error().message);
  if (!*first) return unauthorized(auth::kAdminExists);
  const std::string purpose = normalized_purpose(request_param(body, "purpose"));
  // The terms field must equal kTermsVersion exactly, so agreeing to another version is refused.
  // Branch and restore setups skip this check.
  if (purpose == "standalone" && request_param(body, "terms") != kTermsVersion)
    return json_answer("400 Bad Request", json_message(false, "請先閱讀並勾選同意使用條款"));
  auto s = auth::create_first_admin(conn, request_param(body, "username"),
                                    request_param(body, "password"), request_param(body, "email"));
  if (!s) return unauthorized(s.error().message);
  // The administrator stands; what follows only prepares the installation and
  // never undoes the account.
  auto modules = db::load_feature_modules(conn);
  // Groups are prepared only if the modules could be read and attendance is on; a failure is
  // ignored, so sign-in still follows.
  if (modules && modules->attendance) (void)bootstrap_attendance_groups(conn);
  if (!purpose.empty()) {
    (void)conn.execute(
        "INSERT INTO app_settings(key,value) VALUES('setup_purpose',?1) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        purpose);
    // Only a standalone setup starts cloud registration, and it does so after the purpose has been
    // written.
    if (purpose == "standalone") spawn_cloud_auto_register(database_path);
  }
  return signed_in_answer(*s, listener);
}

// Login and first setup are not matched here, as this function relies on r.session. Path and
// method must both fit, so a GET on the logout path goes on to handle_account_routes.
RouteAnswer handle_auth_routes(const ApiRequest& r, const AuthListener& l) {
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  if (post && r.path == "/api/auth/logout") return logout_answer(r, l);
  if (post && r.path == "/api/auth/password/change") return password_change_answer(r, l);
  if (post && r.path == "/api/auth/my-email") return my_email_answer(r);
  if (get && r.path == "/api/auth/me") return me_answer(r, l);
  if (get && r.path == "/api/auth/audit") return audit_list_answer(r);
  if (get && r.path == "/api/auth/audit/retention") return retention_read_answer(r);
  if (post && r.path == "/api/auth/audit/retention") return retention_save_answer(r);
  return handle_account_routes(r);
}

}  // namespace veko::web
