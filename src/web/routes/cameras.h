// The camera routes: paths beginning with /api/cameras.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_camera_routes(const ApiRequest& request);

}  // namespace veko::web
