/*
 * Wakes every second, takes the worker's connection and runs one deletion pass; a failed pass is
 * printed and tried again on the next round.
 */
#include "pending_user_deletes.h"

#include <cstdio>

#include "clock/clock.h"
#include "db/pool.h"
#include "people/person_delete.h"

namespace veko {

void run_pending_user_deletes(std::string database_path) {
  db::WorkerConnection slot(std::move(database_path));
  for (;;) {
    // Sleeping first keeps the error path from spinning, since `continue` comes back here.
    clock().sleep_for(std::chrono::seconds(1));
    auto conn = db::worker_connection(slot);
    if (!conn) {
      std::fprintf(stderr, "待刪除人員處理失敗：%s\n", conn.error().message.c_str());
      continue;
    }
    if (auto r = people::run_pending_deletes_once(**conn); !r)
      std::fprintf(stderr, "待刪除人員處理失敗：%s\n", r.error().message.c_str());
  }
}

}  // namespace veko
