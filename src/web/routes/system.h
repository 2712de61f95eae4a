// The system routes: backups, legacy import, overview, system folders, to-dos and updates. The last group of the chain.
// A table of (method, path, permission, handler); paths not in it are not answered.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer dispatch_system_routes(const ApiRequest& request);

}  // namespace veko::web

// The companion's answers (JSON texts), built on the request's connection.
#include <optional>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::web {

Result<std::string> tray_status(db::Connection& conn);
// A reason why a restart must wait now, or nothing when it may proceed.
Result<std::optional<std::string>> check_update_not_running(db::Connection& conn);
Result<std::string> prepare_close(db::Connection& conn);

}  // namespace veko::web
