// The LAN HTTPS and loopback page routes: state, switch and port, certificate
// regeneration, and moving the management page to another local port. Part of
// cloud_branch_routes.
// Thread-safety: stateless; the listeners pick the stored settings up themselves,
// except the local port, whose new listener this route opens.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer lan_routes(const ApiRequest& request);

}  // namespace veko::web
