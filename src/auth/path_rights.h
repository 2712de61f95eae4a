// Rights by method and path: whether a signed-in account may be served a request,
// decided from its rights alone on the exact path (the query never counts).
// Pure functions over plain values, thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/route_tables.h"

namespace veko::auth {

// What the rights check needs to know of a session.
struct AccountRights {
  std::string role;  // "admin", "viewer" or "restricted"
  std::vector<std::string> permissions;
  std::vector<std::string> denied;
  bool is_manager = false;
  bool must_change_password = false;
  bool has_person = false;
};

Method method_of(std::string_view method);
std::string_view path_of(std::string_view target);

// Role "viewer", no permission, no linked person, not a manager.
bool is_viewer(const AccountRights& r);

bool route_listed(Method method, std::string_view path, std::span<const RoutePair> list);

// True when at least one denied item covers the request and all of those that
// apply to the account are denied for it.
bool denied_by_items(const AccountRights& r, Method method, std::string_view path);

bool path_allowed(const AccountRights& r, std::string_view method, std::string_view target);

// The self-service switch that governs a request of an employee, if any:
// "log", "view", "card_qr", "leave", "overtime" or "correction".
std::optional<std::string_view> self_service_gate_key(const AccountRights& r,
                                                      std::string_view method,
                                                      std::string_view target);

}  // namespace veko::auth
