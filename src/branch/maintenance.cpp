/*
 * Runs the installed steps about once a minute and starts the long-lived link threads beside them.
 * Steps and loops are installed into lists under one mutex, and each user copies its list before
 * working, so the lock is not held while a step runs. Link loops are read just once, when the
 * maintenance loop starts, so later installs have no effect on it; steps are read again on each
 * pass.
 */
#include "branch/maintenance.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "branch/host_link.h"
#include "clock/clock.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/open.h"

namespace veko::branch {
namespace {

std::mutex steps_mutex;
std::vector<NamedMaintenanceStep> installed;
std::vector<LinkLoop> link_loops;

}  // namespace

void install_maintenance_steps(std::vector<NamedMaintenanceStep> steps) {
  std::lock_guard lock(steps_mutex);
  installed = std::move(steps);
}

void install_link_loops(std::vector<LinkLoop> loops) {
  std::lock_guard lock(steps_mutex);
  link_loops = std::move(loops);
}

// After a failure, 899 seconds since the last try is too early and 900 is due. Without one, an
// interval of 2 hours is due at 7200 seconds and 0 hours at 21600. If the clock was set back
// behind last_try, nothing is due until it has caught up, apart from the first pass.
bool heartbeat_due(std::uint64_t heartbeat_hours, std::uint64_t last_try, bool last_failed, std::uint64_t now,
                   bool first) {
  if (first) return true;
  const std::uint64_t since = now > last_try ? now - last_try : 0;
  if (last_failed) return since > 899;
  return since >= (heartbeat_hours == 0 ? 21'600 : heartbeat_hours * 3600);
}

void run_maintenance_pass(const std::string& database_path, bool first) {
  std::vector<NamedMaintenanceStep> steps;
  {
    std::lock_guard lock(steps_mutex);
    steps = installed;
  }
  if (steps.empty()) return;
  auto now = now_utc();
  if (!now) {
    fmt::print(stderr, "維護排程：{}\n", now.error().message);
    return;
  }
  const NaiveDateTime local = to_local(*now);
  MaintenancePass pass;
  pass.first = first;
  pass.database_path = database_path;
  const std::int64_t secs = clock().now_unix_seconds();
  pass.minute = secs < 0 ? 0 : secs / 60;
  pass.today = write_date(local.date);
  pass.now = render_to_string(renderable(local), "%Y-%m-%d %H:%M:%S");
  auto conn = db::open_database(database_path);
  if (!conn) {
    fmt::print(stderr, "維護排程：{}\n", conn.error().message);
    return;
  }
  for (const auto& step : steps)
    if (auto r = step.run(*conn, pass); !r) fmt::print(stderr, "維護排程（{}）：{}\n", step.name, r.error().message);
}

void run_maintenance_loop(std::string database_path) {
  std::vector<LinkLoop> loops;
  {
    std::lock_guard lock(steps_mutex);
    loops = link_loops;
  }
  // The threads are detached because nothing here ever joins them; each gets its own copy of the
  // path.
  for (LinkLoop loop : loops) std::thread(loop, database_path).detach();
  std::thread(run_branch_host, database_path).detach();
  clock().sleep_for(std::chrono::seconds(30));
  for (bool first = true;; first = false) {
    run_maintenance_pass(database_path, first);
    clock().sleep_for(std::chrono::seconds(60));
  }
}

}  // namespace veko::branch
