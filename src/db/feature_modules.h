// Feature modules: which optional areas are in use (attendance, payroll, members,
// residents' mobile keys, cameras) and the site's usage scenario. Plain settings
// chosen by the administrator; the web routers refuse the routes of a module
// that is off, and other subsystems skip its work.
// Thread-safe as far as the caller's connection is.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct FeatureModules {
  std::string scenario = "company";  // "company", "community", "lodging" or "member"
  bool attendance = true;
  bool payroll = true;
  bool members = false;
  bool mobile_keys = false;
  bool cameras = false;
  bool operator==(const FeatureModules&) const = default;
};

struct FeatureModule {
  std::string_view name;
  std::string_view setting_key;
  std::string_view requires_module;  // empty when none
  std::span<const std::string_view> route_prefixes;
  std::string_view off_message;
  bool (*enabled)(const FeatureModules&);
  std::string_view permission_area;  // empty when none
  std::string_view replacement_message;
  bool attendance_only;
};

// One row per module, in the order of FeatureModules.
std::span<const FeatureModule> feature_module_table();

// True when `path` (without its query) is one of the module's prefixes or continues
// after one with "/".
bool route_belongs_to(const FeatureModule& module, std::string_view path);

// The module that owns `path`, if any.
const FeatureModule* module_for_route(std::string_view path);

// Always a value: unreadable settings fall back to the defaults.
Result<FeatureModules> load_feature_modules(Connection& conn);

// Stores the choice; returns the audit detail, or the refusal / database error.
Result<std::string> save_feature_modules(Connection& conn, std::string_view scenario, bool attendance,
                                         bool payroll, bool members, bool mobile_keys, bool cameras);

std::string feature_modules_json(const FeatureModules& modules);

}  // namespace veko::db
