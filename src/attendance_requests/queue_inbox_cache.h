// The process-wide store of built approver queues: database path -> account
// -> (build instant, queue, overdue days). Each path carries a generation that
// every invalidation raises, so a queue whose build began before a write to
// its database is handed out once but never stored.
// Thread-safety: every member takes the one mutex; the queues are immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veko::requests {

struct RequestQueue;

class QueueCache {
 public:
  // Reused while at most this many whole seconds old.
  static constexpr std::int64_t kMaxAgeSeconds = 14;

  std::shared_ptr<const RequestQueue> find(const std::string& path, std::int64_t account,
                                           std::chrono::steady_clock::time_point now);
  // The generation to hand back to store() after a build.
  std::uint64_t generation(const std::string& path);
  // Keeps the queue unless the path was invalidated since `generation`.
  void store(const std::string& path, std::uint64_t generation, std::int64_t account,
             std::chrono::steady_clock::time_point built, std::shared_ptr<const RequestQueue> queue);
  void drop(const std::string& path);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point built;
    std::shared_ptr<const RequestQueue> queue;
  };
  struct PathEntries {
    std::uint64_t generation = 0;
    std::map<std::int64_t, Entry> accounts;
  };
  std::mutex mutex_;
  std::map<std::string, PathEntries, std::less<>> paths_;
};

// The one store, registered with invalidate_db_caches on first use.
QueueCache& queue_cache();

}  // namespace veko::requests
