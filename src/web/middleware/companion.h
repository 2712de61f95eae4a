// The menu-bar companion's routes, served by the router before any session check:
// only a caller on this machine talking directly to the listener may use them.
#pragma once

#include <optional>

#include "db/sqlite.h"
#include "web/http/request.h"
#include "web/http/response.h"

namespace veko::web {

bool is_companion_request(const HttpRequest& request);

// The answer of a companion request; nothing for any other request.
std::optional<ApiResponse> serve_companion_request(const HttpRequest& request, db::Connection& conn);

}  // namespace veko::web
