/*
 * Overwrites the live database through its open connection and undoes that from a guard copy when
 * it fails. A caller makes the guard point first, then calls replace_or_roll_back, and after
 * success calls forget_cached_state so the process stops using what it remembered of the old
 * content.
 */
#include "backup_restore/replace.h"

#include <fmt/format.h>

#include "backup/restore_points.h"
#include "backup/snapshot.h"
#include "backup_restore/restore.h"
#include "db/pool.h"
#include "db/request_caches.h"
#include "db/settings.h"
#include "event/fault_point.h"
#include "event/gate.h"

namespace veko::backup_restore {

GatePause::GatePause() { event::set_collection_paused(true); }
GatePause::~GatePause() { event::set_collection_paused(false); }

std::string company_name(db::Connection& conn) {
  auto v = db::read_setting(conn, "company_name");
  // A read error and an unset row both end as "", so callers handle a single "no name" case.
  return v && *v ? **v : std::string();
}

Result<backup::RestorePoint> make_guard_point(db::Connection& conn, std::string_view base) {
  const std::string company = company_name(conn);
  const std::string label = company.empty() ? std::string(base) : fmt::format("{}（{}）", base, company);
  VEKO_TRY_ASSIGN(std::int64_t id, backup::create_restore_point(conn, label, "restore_guard"));
  return backup::find_restore_point(conn, db::connection_path(conn), id);
}

Result<void> replace_live_database(db::Connection& conn, const std::string& source_path) {
  db::forget_pool_path(db::connection_path(conn));
  conn.flush_statement_cache();
  {
    // The inner scope ends the source connection before the result is checked.
    VEKO_TRY_ASSIGN(db::Connection source, backup::open_database_read_only(source_path));
    VEKO_TRY(backup::online_copy(source, conn, 100, [] { event::fault_point("database_copy_step"); }));
  }
  conn.flush_statement_cache();
  return check_restored_database(conn);
}

Result<void> replace_or_roll_back(db::Connection& conn, const std::string& source_path,
                                  const std::string& guard_path, std::string_view rolled_back_format,
                                  std::string_view word) {
  auto replaced = replace_live_database(conn, source_path);
  if (replaced) return {};
  // The guard takes the same path as the source, integrity check included, so success here means
  // the old data is back and checked.
  auto back = replace_live_database(conn, guard_path);
  // The caller's format is known only at run time and takes one argument, the reason for the
  // failed replacement.
  if (back) return fail(fmt::format(fmt::runtime(rolled_back_format), replaced.error().message));
  // The callers recognise this outcome by its opening words and then keep the maintenance slot, so
  // change the prefix here and there together.
  return fail(fmt::format("嚴重錯誤：{}與自動回復都失敗（{}；回復：{}）。請立即停止系統並保留資料庫與備份檔。", word,
                          replaced.error().message, back.error().message));
}

void forget_cached_state(const std::string& database_path) {
  db::forget_database_caches(database_path);
  db::invalidate_db_caches(database_path);
}

}  // namespace veko::backup_restore
