/*
 * Keeps a process-wide list of cache droppers and calls each one with a database path whose cached
 * data is out of date.
 */
#include "db/request_caches.h"

#include <mutex>
#include <vector>

namespace veko::db {
namespace {

std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}

std::vector<CacheDropper>& registry() {
  static std::vector<CacheDropper> droppers;
  return droppers;
}

}  // namespace

void register_request_cache(CacheDropper dropper) {
  std::lock_guard lock(registry_lock());
  registry().push_back(std::move(dropper));
}

void invalidate_db_caches(std::string_view database_path) {
  if (database_path.empty() || database_path == ":memory:" || database_path.starts_with("file::memory:")) return;
  std::vector<CacheDropper> droppers;
  {
    std::lock_guard lock(registry_lock());
    // Copied so that the droppers run without the registry lock; one that registers another cache
    // would otherwise deadlock on it.
    droppers = registry();
  }
  const std::string path(database_path);
  for (const auto& drop : droppers) drop(path);
}

std::string connection_path(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  // SQLite may return a null pointer here, which std::string must not be built from.
  return name ? std::string(name) : std::string();
}

}  // namespace veko::db
