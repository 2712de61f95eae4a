/*
 * Answers the sign-in, reset and support paths by passing form fields from the body to auth and
 * turning what comes back into an HTTP response. open_auth_answer picks the auth call by path;
 * reset answers take a detour through reset_response, the others go straight to to_response. An
 * empty optional means the request is none of these and the caller carries on with it.
 */
#include "web/routes/remote_auth.h"

#include <nlohmann/json.hpp>

#include "auth/password_reset.h"
#include "auth/remote_login.h"
#include "auth/support.h"
#include "cloud.h"

namespace veko::web {
namespace {

// Each cookie gets its own Set-Cookie line ending in CRLF, so two cookies give two headers. The
// answer's extra headers are appended as they are and have to bring their own line ends.
ApiResponse to_response(auth::AuthAnswer a) {
  ApiResponse r{std::move(a.status), std::move(a.content_type), std::move(a.body), {}};
  for (const auto& c : a.cookies) r.extra_headers += "Set-Cookie: " + c + "\r\n";
  r.extra_headers += a.extra_headers;
  return r;
}

// Reset failures carry the message's code where the answer table has one.
ApiResponse reset_response(auth::AuthAnswer a) {
  // With exceptions off, a body that is not JSON parses to a discarded value, fails the object
  // test and goes out unchanged.
  auto doc = nlohmann::json::parse(a.body, nullptr, false);
  // A missing ok counts as true here, so only an explicit false with a text msg has its body
  // rebuilt.
  if (doc.is_object() && doc.value("ok", true) == false && doc.contains("msg") && doc["msg"].is_string())
    a.body = json_error(doc["msg"].get<std::string>());
  return to_response(std::move(a));
}

bool flag(std::string_view v) { return v == "1" || v == "true"; }

}  // namespace

// Drops the scheme and everything from the first slash on, keeps a port, and puts https in front
// even when the base URL says http.
std::string support_ticket_origin() {
  std::string base = cloud_base_url();
  const auto scheme = base.find("://");
  std::string host = scheme == std::string::npos ? base : base.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  return "https://" + host;
}

std::optional<ApiResponse> open_auth_answer(db::Connection& conn, const OpenAuthRequest& r) {
  if (r.method != "POST") return std::nullopt;
  const bool tunnel = r.tunnel_binding.has_value();
  auto remote = [&] {
    return auth::RemoteRequest{r.database_path, r.tunnel_binding.value_or(""), r.client,
                               std::string(header_value(r.headers, "cookie"))};
  };
  if (r.path == "/api/auth/reset/start")
    return reset_response(auth::start_password_reset(conn, r.database_path,
                                                     request_param(r.body, "username"), r.client));
  if (r.path == "/api/auth/reset/finish")
    return reset_response(auth::finish_password_reset(
        conn, r.database_path, request_param(r.body, "token"), request_param(r.body, "code"),
        request_param(r.body, "password"), r.client));
  if (r.path == "/api/auth/login-code" || r.path == "/api/auth/login-site-email") {
    // Without a tunnel these two paths answer like a route that does not exist.
    if (!tunnel) return json_answer("404 Not Found", json_message(false, "沒有這個功能"));
    if (r.path == "/api/auth/login-code")
      return to_response(auth::verify_remote_code(conn, remote(), request_param(r.body, "code"),
                                                  flag(request_param(r.body, "remember"))));
    return to_response(auth::site_email_step(conn, remote(), request_param(r.body, "action"),
                                             request_param(r.body, "code")));
  }
  if (r.path == "/api/auth/support") {
    if (!tunnel) return ApiResponse{"403 Forbidden", "text/plain; charset=utf-8", "請從中央後台開啟遠端協助", {}};
    return to_response(auth::redeem_support_ticket(conn, r.database_path,
                                                   header_value(r.headers, "host"),
                                                   request_param(r.body, "ticket")));
  }
  // A password login without a tunnel matches nothing here and falls through to the empty result,
  // leaving it to the caller.
  if (r.path == "/api/auth/login" && tunnel)
    return to_response(auth::remote_password_step(conn, remote(), request_param(r.body, "username"),
                                                  request_param(r.body, "password")));
  return std::nullopt;
}

}  // namespace veko::web
