#include "web/routes/payroll.h"

namespace veko::web {

RouteAnswer handle_payroll_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
