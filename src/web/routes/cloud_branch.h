// The cloud, LAN, local-port, branch, notification and share routes.
// The LAN and local-port routes, the branch routes and the cloud routes; the
// notification and share routes are not served here yet.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer cloud_branch_routes(const ApiRequest& request);

}  // namespace veko::web
