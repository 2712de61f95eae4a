// The payroll routes: /api/payroll/ and the paths below it.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_payroll_routes(const ApiRequest& request);

}  // namespace veko::web
