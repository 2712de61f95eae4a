#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "web/middleware/checks.h"

namespace veko::web {
namespace {

// Fault: the request lock preferred readers, so a steady stream of shared POSTs kept a
// backup, restore or import waiting forever.
TEST(RequestLock, AWaitingExclusivePostGoesBeforeNewSharedOnes) {
  auto shared = acquire_request_lock("POST", "/api/people");
  ASSERT_TRUE(std::holds_alternative<std::shared_lock<RequestLock>>(shared));
  std::atomic<bool> backup_ran{false}, later_ran{false};
  std::thread backup([&] {
    auto exclusive = acquire_request_lock("POST", "/api/legacy/backups/create?x=1");
    EXPECT_FALSE(later_ran.load());
    backup_ran = true;
  });
  while (request_lock().exclusive_waiting() == 0) std::this_thread::yield();
  // A shared POST arriving now queues behind the backup.
  EXPECT_FALSE(request_lock().try_lock_shared());
  std::thread later([&] {
    auto again = acquire_request_lock("POST", "/api/people");
    EXPECT_TRUE(backup_ran.load());
    later_ran = true;
  });
  shared = std::monostate{};
  backup.join();
  later.join();
  EXPECT_TRUE(later_ran.load());
  // GET requests never take the lock.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(acquire_request_lock("GET", "/api/legacy/backups/create")));
}

}  // namespace
}  // namespace veko::web
