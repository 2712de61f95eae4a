// The fixed (method, path) lists behind the rights check: what each permission
// area opens, and which pairs each denied item covers. Constant data.
#pragma once

#include <span>
#include <string_view>

namespace veko::auth {

enum class Method { get, post, other };

struct RoutePair {
  Method method;
  std::string_view path;
};

struct DeniedItemRoutes {
  std::string_view item;
  std::string_view parents;  // "|"-separated areas that grant the item
  std::span<const RoutePair> pairs;
};

struct AreaRoutes {
  std::span<const RoutePair> system, people, people_and_attendance, attendance, roveva, devices,
      remote, payroll, members;
};

const AreaRoutes& area_routes();
std::span<const DeniedItemRoutes> denied_item_routes();

}  // namespace veko::auth
