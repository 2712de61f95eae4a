// Sign-in from outside through the remote tunnel: the password step, the
// e-mailed six-digit code with trusted browsers, the check of the site's own
// cloud e-mail when the service asks for it first, and the failure counter of
// remote principals ("remote:user:{}", "remote:ip:{}"; the reset routes use the
// same counter under "reset:"). Codes go out through the cloud service.
// Thread-safety: each request works on its own connection; the pending site
// e-mail sign-ins are a process-wide list under one mutex, held only while the
// list itself is read or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branch/cloud_state.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

inline constexpr std::string_view kChallengeCookie = "__Host-veko_roveva_challenge";
inline constexpr std::string_view kDeviceCookie = "__Host-veko_roveva_device";
inline constexpr std::string_view kSiteEmailCookie = "__Host-veko_roveva_site_email";

// An answer ready for the router: status, JSON body and the cookies to set
// (each a whole Set-Cookie value).
struct AuthAnswer {
  AuthAnswer(std::string status_text, std::string body_text, std::vector<std::string> set_cookies = {},
             std::string type = "application/json", std::string extra = {})
      : status(std::move(status_text)),
        body(std::move(body_text)),
        cookies(std::move(set_cookies)),
        content_type(std::move(type)),
        extra_headers(std::move(extra)) {}

  std::string status;
  std::string body;
  std::vector<std::string> cookies;
  std::string content_type;
  std::string extra_headers;
};

// "{name}={value}; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age={seconds}"
std::string host_cookie(std::string_view name, std::string_view value, std::int64_t max_age);

// The cloud state's limits, or the defaults when no state can be read.
branch::RemoteLoginSettings remote_login_settings(const std::string& database_path);

// Bounds of the settings as they apply.
std::int64_t lock_seconds(std::uint32_t lock_minutes);
std::uint32_t lock_minutes_applied(std::uint32_t lock_minutes);
std::int64_t allowed_attempts(std::uint32_t code_attempts);
std::int64_t code_lifetime_seconds(std::uint32_t code_minutes);

// True while either principal is blocked (by the process clock).
Result<bool> login_blocked(db::Connection& conn, const std::string (&principals)[2]);
// One failure for each principal; the window restarts with every failure.
Result<void> record_remote_failure(db::Connection& conn, const std::string (&principals)[2],
                                   std::uint32_t fail_limit, std::uint32_t lock_minutes);

// "a***@example.com"; "***" without an at sign.
std::string mask_email(std::string_view address);

struct RemoteRequest {
  std::string database_path;
  std::string binding;        // the public host name the request came in under
  std::string client;         // the client address
  std::string cookie_header;  // "" when absent
};

AuthAnswer remote_password_step(db::Connection& conn, const RemoteRequest& request,
                                std::string_view username, std::string_view password);
AuthAnswer verify_remote_code(db::Connection& conn, const RemoteRequest& request,
                              std::string_view code, bool remember);
// `action` "resend" sends the site's code again; anything else checks `code`.
AuthAnswer site_email_step(db::Connection& conn, const RemoteRequest& request,
                           std::string_view action, std::string_view code);

// Drops every pending site e-mail sign-in (as a restart of the server does).
void forget_pending_site_email_logins();

}  // namespace veko::auth
