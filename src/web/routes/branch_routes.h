// The branch routes: /api/branch-host (a branch host's pairing with its head
// office) and /api/branches (the head office's branch list, `branch_action`).
// Thread-safety: per request; the cloud state is changed under its lock.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer branch_routes(const ApiRequest& request);

}  // namespace veko::web
