// The permission vocabulary: the eight module permissions and the denied items
// that switch single pages off inside a permission. Rights are granted only
// through permission groups; see permission_store.h for the stored side.
// Pure data and functions, thread-safe.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::auth {

// In the order the super-administrator group receives them.
inline constexpr std::array<std::string_view, 8> kPermissionKeys = {
    "system", "people", "attendance", "roveva", "payroll", "devices", "remote", "members"};

struct PermissionInfo {
  std::string_view key;
  std::string_view label;
};
std::span<const PermissionInfo> permission_table();

struct DeniedItem {
  std::string_view item;
  std::string_view parents;  // "|"-separated; empty: granted by any permission
  std::string_view label;
};
std::span<const DeniedItem> denied_item_table();

bool is_permission_key(std::string_view key);

// True when the list holds a permission whose holder must have a usable e-mail
// (sign-in codes from outside and password resets go there).
bool permissions_need_email(const std::vector<std::string>& permissions);

// Splits a comma-joined list, sorts it and drops duplicates and empty pieces.
std::vector<std::string> split_sorted_list(std::string_view text);

// The denied items a group may store, given the permissions it holds: unknown
// items refuse the save; items of a permission the group lacks are dropped.
Result<std::vector<std::string>> accepted_denied_items(const std::vector<std::string>& items,
                                                       const std::vector<std::string>& permissions);

bool contains(const std::vector<std::string>& list, std::string_view value);

}  // namespace veko::auth
