// The attendance routes: the one dispatcher of /api/attendance and every path
// below it. It matches the method and the exact path against the route table
// (workbench readers and writers first, then the GET or the POST chain) and runs
// the matching arm. A path or method it does not know, and a route whose arm has
// not been built yet, is not handled, so the dispatch chain asks the next group.
// Thread-safety: stateless; request threads enter concurrently.
#pragma once

#include <span>
#include <string_view>

#include "web/routes/api.h"

namespace veko::web {

RouteAnswer attendance_api(const ApiRequest& request);

// One entry of the route table, in matching order.
struct AttendanceRoute {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;
  RouteAnswer (*arm)(const ApiRequest&);  // null while the route's arm is not built
};
std::span<const AttendanceRoute> attendance_routes();

inline constexpr std::string_view kRetiredScheduleMessage = "此舊版班表介面已退役，請使用新版排班工作台與班別庫。";

}  // namespace veko::web
