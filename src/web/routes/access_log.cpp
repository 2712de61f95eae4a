/*
 * Declines every request: the handler ignores it and returns nullopt.
 */
#include "web/routes/access_log.h"

namespace veko::web {

RouteAnswer handle_roveva_log_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
