// The payroll routes: the 28 (method, path) pairs under /api/payroll/, exactly
// matched; every other request, and the pairs whose handlers are not built yet,
// are passed on. The gates (feature module, permission, denied items) stand in
// front of the group in the router. Runs on the request's pooled connection.
#pragma once

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer handle_payroll_routes(const ApiRequest& request);

}  // namespace veko::web
