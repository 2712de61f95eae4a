#include "branch/maintenance.h"

#include <mutex>

#include <fmt/format.h>

#include "clock/clock.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/open.h"

namespace veko::branch {
namespace {

std::mutex steps_mutex;
std::vector<NamedMaintenanceStep> installed;

}  // namespace

void install_maintenance_steps(std::vector<NamedMaintenanceStep> steps) {
  std::lock_guard lock(steps_mutex);
  installed = std::move(steps);
}

void run_maintenance_pass(const std::string& database_path) {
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
  for (;;) {
    run_maintenance_pass(database_path);
    clock().sleep_for(std::chrono::seconds(60));
  }
}

}  // namespace veko::branch
