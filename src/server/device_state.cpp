#include "server/device_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "db/settings.h"

namespace veko::server {
namespace {
std::atomic<std::uint64_t> generation{0};
std::mutex wait_mutex;  // guards nothing but the wait itself; never held with another lock
std::condition_variable changed;
}  // namespace

std::uint64_t device_state_generation() { return generation.load(); }

void notify_devices_changed() {
  {
    std::lock_guard lock(wait_mutex);
    generation.fetch_add(1);
  }
  changed.notify_all();
}

bool wait_devices_changed(std::uint64_t seen) {
  std::unique_lock lock(wait_mutex);
  return changed.wait_for(lock, std::chrono::seconds(20), [&] { return generation.load() != seen; });
}

Result<std::string> devices_overview(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto layout, db::read_setting(conn, "rooms_layout"));
  return fmt::format("{{\"ok\":true,\"rooms_layout\":{}}}", layout.value_or(R"({"floors":[],"rooms":[]})"));
}

}  // namespace veko::server
