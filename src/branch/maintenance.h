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
  bool first = false;        // the first pass since start
  std::string database_path;
};

using MaintenanceStep = Result<void> (*)(db::Connection& conn, const MaintenancePass& pass);

struct NamedMaintenanceStep {
  const char* name;
  MaintenanceStep run;
};

// Replaces the steps (the modules above this layer hand theirs in at start).
void install_maintenance_steps(std::vector<NamedMaintenanceStep> steps);

// One pass at the clock's current time.
void run_maintenance_pass(const std::string& database_path, bool first = false);

// The long-lived link loops (the remote-access tunnel) the maintenance loop
// starts on threads of their own before its first pass.
using LinkLoop = void (*)(std::string database_path);
void install_link_loops(std::vector<LinkLoop> loops);

// Never returns: starts the link loops and the branch-host link loop, waits 30 seconds, then a pass and 60
// seconds on the clock, again and again.
void run_maintenance_loop(std::string database_path);

// Whether a registered site's heartbeat is due: on the first pass; after a
// failure once more than 899 seconds have passed; otherwise after the
// heartbeat interval (0 hours meaning 6). A time before last_try counts as 0.
bool heartbeat_due(std::uint64_t heartbeat_hours, std::uint64_t last_try, bool last_failed, std::uint64_t now,
                   bool first);

}  // namespace veko::branch
