#include "web/routes/punch_export.h"

namespace veko::web {

RouteAnswer handle_punch_export_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
