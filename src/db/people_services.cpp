/*
 * Holds one process-wide callback and forwards sync-state queries to it, running it outside the
 * lock.
 */
#include "db/people_services.h"

#include <memory>
#include <mutex>

namespace veko::db {
namespace {

std::mutex source_mu;
std::shared_ptr<const UploadAttemptsSource> source;

}  // namespace

void set_upload_attempts_source(UploadAttemptsSource s) {
  auto next = std::make_shared<const UploadAttemptsSource>(std::move(s));
  std::lock_guard lock(source_mu);
  source = std::move(next);
}

Result<SyncStates> latest_upload_attempts(
    Connection& conn, const std::optional<std::vector<std::int64_t>>& user_nos) {
  std::shared_ptr<const UploadAttemptsSource> s;
  {
    std::lock_guard lock(source_mu);
    // The copied pointer keeps the callback alive if another thread replaces it during the call.
    s = source;
  }
  if (!s || !*s) return SyncStates{};
  return (*s)(conn, user_nos);
}

}  // namespace veko::db
