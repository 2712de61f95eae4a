// The punch export routes: /api/punch-export/ and below.
// Answers nothing until the group's routes exist.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_punch_export_routes(const ApiRequest& request);

}  // namespace veko::web
