// GET /api/overview (the dashboard feed, compact with `compact=1`) and the to-do
// POSTs that dismiss, snooze and restore one item of the caller's list. Also
// hands the to-do list the answers of the route groups it reads.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

// Requires: request.path is "/api/overview".
ApiResponse overview_route(const ApiRequest& request);
// POST /api/todos/dismiss, /api/todos/snooze, /api/todos/unsnooze.
ApiResponse todo_dismiss_route(const ApiRequest& request);
ApiResponse todo_snooze_route(const ApiRequest& request);
ApiResponse todo_unsnooze_route(const ApiRequest& request);

// Installs the to-do sources once: `serve` at start-up, and every caller of the
// list first, since an in-process test server starts without it.
void ensure_todo_sources();

}  // namespace veko::web
