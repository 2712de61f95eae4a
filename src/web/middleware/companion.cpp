/*
 * Answers three status and shutdown routes for callers on this machine, turning a failed lookup
 * into a 503 and leaving other requests to the caller.
 */
#include "web/middleware/companion.h"

#include <fmt/format.h>

#include "web/http/text.h"
#include "web/middleware/checks.h"
#include "web/routes/system.h"

namespace veko::web {
namespace {

ApiResponse companion_answer(const Result<std::string>& body) {
  if (!body) return json_answer("503 Service Unavailable", json_message(false, "狀態暫時無法讀取"));
  return ApiResponse{"200 OK", "application/json; charset=utf-8", *body, "Cache-Control: no-store\r\n"};
}

Result<std::string> restart_preflight(db::Connection& conn) {
  // A failed check returns here and becomes the 503; no reason means can_restart is true.
  VEKO_TRY_ASSIGN(auto reason, check_update_not_running(conn));
  return fmt::format("{{\"can_restart\":{},\"ok\":true,\"reason\":{}}}", reason ? "false" : "true",
                     json_string(reason.value_or("")));
}

}  // namespace

bool is_companion_request(const HttpRequest& r) {
  // The whole target is compared, so one with a query string does not match.
  const std::string_view t = r.target;
  return t == "/api/tray/status" || t == "/api/tray/restart-preflight" ||
         (t == "/api/tray/prepare-close" && r.method == "POST");
}

std::optional<ApiResponse> serve_companion_request(const HttpRequest& r, db::Connection& conn) {
  if (!is_companion_request(r)) return std::nullopt;
  // A proxy on this machine also connects from loopback, so forwarded headers are refused too.
  if (!r.peer.is_loopback() || has_forwarded_headers(r.headers))
    return json_forbidden("此狀態僅限本機讀取");
  if (r.target == "/api/tray/status") return companion_answer(tray_status(conn));
  if (r.target == "/api/tray/restart-preflight") return companion_answer(restart_preflight(conn));
  return companion_answer(prepare_close(conn));
}

}  // namespace veko::web
