#include "web/routes/access.h"

#include "web/routes/access_log.h"

namespace veko::web {

RouteAnswer handle_roveva_routes(const ApiRequest& r) {
  if (auto log = handle_roveva_log_routes(r)) return log;
  return std::nullopt;
}

}  // namespace veko::web
