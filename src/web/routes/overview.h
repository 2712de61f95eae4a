// GET /api/overview: the dashboard feed, compact with `compact=1`.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// Requires: request.path is "/api/overview".
ApiResponse overview_route(const ApiRequest& request);

}  // namespace veko::web
