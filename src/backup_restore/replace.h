// The steps a restore and a reset share: the paused collection gate, the guard
// restore point, the replacement of the live database with its roll-back, and
// forgetting what the process cached of the old file.
// Thread-safety: called under the maintenance slot only.
#pragma once

#include <string>
#include <string_view>

#include "backup/restore_point.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup_restore {

// Pauses the collection gate (waiting out station steps) for one scope.
class GatePause {
 public:
  GatePause();
  ~GatePause();
  GatePause(const GatePause&) = delete;
  GatePause& operator=(const GatePause&) = delete;
};

// A restore_guard point labelled "{base}（{company}）" (or `base` without a
// company name), checked like any source.
Result<backup::RestorePoint> make_guard_point(db::Connection& conn, std::string_view base);

// Copies the checked file over the connection's main database (100 pages per
// step, a busy answer tried three times) and checks the result.
Result<void> replace_live_database(db::Connection& conn, const std::string& source_path);

// Replaces, and on failure copies the guard back: "{word}未完成；…原因：{}", or the
// critical text beginning "嚴重錯誤" when the roll-back fails too.
Result<void> replace_or_roll_back(db::Connection& conn, const std::string& source_path,
                                  const std::string& guard_path, std::string_view rolled_back_format,
                                  std::string_view word);

// Pool, migrated mark, sweeps and request caches of the path.
void forget_cached_state(const std::string& database_path);

// The setting company_name, "" when unset or unreadable.
std::string company_name(db::Connection& conn);

}  // namespace veko::backup_restore
