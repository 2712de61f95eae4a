// The people routes: /api/users, /api/user/, /api/people/, /api/hr/, /api/enroll.
// Declines every other path and method.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_people_routes(const ApiRequest& request);

}  // namespace veko::web
