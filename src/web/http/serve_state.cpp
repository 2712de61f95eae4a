/*
 * Keeps each value in a file-local variable. The database path and the start time have a flag
 * beside them that is raised after the value is written, so their getters return nullopt until
 * then. No getter takes a lock.
 */
#include "web/http/serve_state.h"

#include <atomic>
#include <mutex>

#include "clock/clock.h"

namespace veko::web {
namespace {
std::once_flag path_once;
std::string database_path;
std::atomic<bool> path_set{false};
std::atomic<bool> fixed_address{false};
std::atomic<bool> started_set{false};
std::atomic<std::int64_t> started_ms{0};
}  // namespace

void set_server_database_path(const std::string& path) {
  std::call_once(path_once, [&] {
    database_path = path;
    path_set.store(true, std::memory_order_release);
  });
}

std::optional<std::string> server_database_path() {
  if (!path_set.load(std::memory_order_acquire)) return std::nullopt;
  // The acquire load above pairs with the setter's release store: once the flag reads true the
  // string is complete, and call_once never writes it again, so it can be copied without a lock.
  return database_path;
}

void set_listen_address_fixed(bool fixed) { fixed_address.store(fixed, std::memory_order_release); }
bool listen_address_fixed() { return fixed_address.load(std::memory_order_acquire); }

void set_server_started_now() {
  bool expected = false;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       clock().steady_now().time_since_epoch()).count();
  if (started_set.load(std::memory_order_acquire)) return;
  started_ms.store(now, std::memory_order_relaxed);
  started_set.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

std::optional<std::int64_t> server_started_at_ms() {
  if (!started_set.load(std::memory_order_acquire)) return std::nullopt;
  // Relaxed is enough because the acquire load of the flag already orders this read.
  return started_ms.load(std::memory_order_relaxed);
}

}  // namespace veko::web
