/*
 * Keeps built queues per database path and account behind one lock. A builder reads generation()
 * before it starts and passes that number to store(), which discards the queue if drop() ran in
 * between.
 */
#include "attendance_requests/queue_inbox_cache.h"

#include "db/request_caches.h"

namespace veko::requests {

std::shared_ptr<const RequestQueue> QueueCache::find(const std::string& path, std::int64_t account,
                                                     std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto p = paths_.find(path);
  if (p == paths_.end()) return nullptr;
  auto it = p->second.accounts.find(account);
  if (it == p->second.accounts.end()) return nullptr;
  // The age is cut to whole seconds, so 14.9 seconds still counts as 14 and is reused. An expired
  // entry stays until store() overwrites it or drop() clears it.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.built).count();
  return age <= kMaxAgeSeconds ? it->second.queue : nullptr;
}

std::uint64_t QueueCache::generation(const std::string& path) {
  std::lock_guard lock(mutex_);
  return paths_[path].generation;
}

void QueueCache::store(const std::string& path, std::uint64_t generation, std::int64_t account,
                       std::chrono::steady_clock::time_point built, std::shared_ptr<const RequestQueue> queue) {
  std::lock_guard lock(mutex_);
  auto& p = paths_[path];
  if (p.generation != generation) return;
  p.accounts[account] = Entry{built, std::move(queue)};
}

void QueueCache::drop(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& p = paths_[path];
  ++p.generation;
  p.accounts.clear();
}

QueueCache& queue_cache() {
  // The initializer runs once, so the drop callback is registered a single time, before any caller
  // can store a queue.
  static QueueCache& cache = []() -> QueueCache& {
    static QueueCache store;
    db::register_request_cache([](const std::string& path) { store.drop(path); });
    return store;
  }();
  return cache;
}

}  // namespace veko::requests
