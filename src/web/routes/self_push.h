// The browser push routes of every signed-in account (/api/self/push/...) and the
// mark of when it last looked at its notifications. The self-service portal
// owns the rest of /api/self.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer self_push_routes(const ApiRequest& request);

}  // namespace veko::web
