// The cloud page's routes: page data, installer-code look-up, registration,
// e-mail check, contact, feedback, sync, remote address, vendor support and the
// custom remote host. Part of cloud_branch_routes.
// Thread-safety: stateless; cloud.json changes go through the cloud modules.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer cloud_routes(const ApiRequest& request);

}  // namespace veko::web
