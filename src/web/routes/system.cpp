#include "web/routes/system.h"

#include <fmt/format.h>

#include "web/http/text.h"
#include "web/http/version.h"
#include "web/routes/dispatch.h"

namespace veko::web {

RouteAnswer dispatch_system_routes(const ApiRequest&) { return std::nullopt; }

// Until device, to-do and update counts exist, the companion sees a running
// service with nothing to report.
Result<std::string> tray_status(db::Connection&) {
  return fmt::format(
      "{{\"counts\":{{\"held\":0,\"offline\":0,\"online\":0,\"paused\":0,\"todos\":0}},\"hw_code\":{},"
      "\"service_state\":\"running\",\"share\":{{\"reason\":\"\",\"url\":\"\"}},\"update\":null,\"version\":{}}}",
      json_string(host_hw_code()), json_string(kProgramVersion));
}

Result<std::optional<std::string>> check_update_not_running(db::Connection&) {
  return std::optional<std::string>{};
}

Result<std::string> prepare_close(db::Connection&) {
  return fail("關閉前備份尚未提供", "not_available");
}

}  // namespace veko::web
