#include "web/routes/cameras.h"

namespace veko::web {

RouteAnswer handle_camera_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
