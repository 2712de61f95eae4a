// The 60-second maintenance loop. Each pass runs the installed steps in order on
// one connection; a failing step is reported on standard error and the others
// still run. Time comes from the injectable clock, so tests run passes directly.
// Thread-safety: install the steps before the loop starts; passes run on the
// loop's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::branch {

struct MaintenancePass {
  std::int64_t minute = 0;   // whole minutes since 1970 (0 before it)
  std::string today;         // local "YYYY-MM-DD"
  std::string now;           // local "YYYY-MM-DD HH:MM:SS"
};

using MaintenanceStep = Result<void> (*)(db::Connection& conn, const MaintenancePass& pass);

struct NamedMaintenanceStep {
  const char* name;
  MaintenanceStep run;
};

// Replaces the steps (the modules above this layer hand theirs in at start).
void install_maintenance_steps(std::vector<NamedMaintenanceStep> steps);

// One pass at the clock's current time.
void run_maintenance_pass(const std::string& database_path);

// Never returns: a pass, then 60 seconds on the clock.
void run_maintenance_loop(std::string database_path);

}  // namespace veko::branch
