/*
 * Returns one constant JSON body for an exact GET path, and nullopt for any other method or path.
 */
#include "web/routes/devices_switchover.h"

namespace veko::web {

RouteAnswer handle_switchover_status_route(const ApiRequest& request) {
  if (request.method != "GET" || request.path != "/api/switchover/status") return std::nullopt;
  return json_answer("200 OK", R"({"ok":true,"mcu_running":false,"mcu_error":null})");
}

}  // namespace veko::web
