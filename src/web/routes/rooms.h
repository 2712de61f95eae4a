// The rooms screen: saving the floors, room numbers and order of the power savers
// (POST /api/rooms/save, in the dispatch chain) and reading them with a long poll
// (GET /api/rooms, served by the router).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/pool.h"
#include "web/routes/api.h"

namespace veko::web {

Result<std::string> normalize_floor(std::string_view text);
Result<std::string> normalize_room(std::string_view text);

RouteAnswer save_rooms_layout(const ApiRequest& request);

// GET /api/rooms. `pooled` is the request's connection; it is given back before
// any wait so that a waiting reader holds none.
ApiResponse read_rooms_layout(const std::string& database_path, std::string_view query,
                              std::optional<db::PooledConnection>& pooled);

}  // namespace veko::web
