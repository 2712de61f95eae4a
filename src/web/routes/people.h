// The people routes: /api/users, /api/user/, /api/people/, /api/hr/, /api/enroll.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_people_routes(const ApiRequest& request);

}  // namespace veko::web
