// The cloud, LAN, local-port, branch, notification and share routes.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer cloud_branch_routes(const ApiRequest& request);

}  // namespace veko::web
