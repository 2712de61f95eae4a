// The usage scenario and the switchable feature modules of the installation, read
// from app_settings. Routes and workers ask them before module work.
// Thread-safety: pure reads on the caller's connection.
#pragma once

#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct FeatureModules {
  std::string scenario = "company";  // company, community, lodging or member
  bool attendance = true;
  bool payroll = true;
  bool members = false;
  bool mobile_keys = false;
  bool cameras = false;
};

// Unknown or missing scenario counts as company; flags not stored take the
// scenario's defaults (members is also on by default once a member exists).
Result<FeatureModules> load_feature_modules(Connection& conn);

}  // namespace veko::db
