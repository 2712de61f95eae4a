// The camera routes: paths beginning with /api/cameras.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_camera_routes(const ApiRequest& request);

}  // namespace veko::web
