// The attendance routes: /api/attendance and below.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer attendance_api(const ApiRequest& request);

}  // namespace veko::web
