#include "web/routes/devices.h"

namespace veko::web {

RouteAnswer handle_device_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
