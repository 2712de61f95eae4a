// The built-in permission groups that the migrations seed and keep in shape.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace veko::db {

struct BuiltinGroup {
  std::string_view builtin;
  std::string_view name;
  std::string_view description;
  std::vector<std::string> permissions;
};

// system, roveva (door access) and hr, in that order.
const std::array<BuiltinGroup, 3>& builtin_permission_groups();
const BuiltinGroup& installer_group();

}  // namespace veko::db
