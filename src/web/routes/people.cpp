#include "web/routes/people.h"

namespace veko::web {

RouteAnswer handle_people_routes(const ApiRequest&) { return std::nullopt; }

}  // namespace veko::web
