/*
 * Empties an installation by copying a newly made database over the live one, keeping the old data
 * as a guard restore point. reset_installation compares the typed confirmation and takes the
 * maintenance slot, and reset_in_slot does the work with collection paused. Whatever is needed
 * from the old data, namely the company name, the guard and the list of restore points, is read
 * before the replacement, because the copy wipes it. Attachment removal, the audit row and the
 * cache clearing follow only once the new database is in place. A failed roll-back is reported
 * through `critical`.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "auth/audit.h"
#include "backup/restore_points.h"
#include "backup/snapshot.h"
#include "backup_restore/maintenance.h"
#include "backup_restore/replace.h"
#include "backup_restore/restore.h"
#include "clock/clock.h"
#include "db/open.h"
#include "db/pool.h"
#include "db/request_caches.h"
#include "event/launcher.h"
#include "core/text_units.h"

namespace veko::backup_restore {
namespace {

namespace fs = std::filesystem;

// An empty database of this build, compacted and checked, in the backups folder.
Result<std::string> make_fresh_database(db::Connection& conn) {
  auto folder = backup::backups_folder(conn);
  if (!folder) return fail("備份資料夾路徑無法使用");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(fmt::format("無法建立空白資料庫：{}", ec.message()));
  const std::string path = (fs::path(*folder) / fmt::format(".fresh-{}.sqlite", clock().now_unix_ms() * 1000)).string();
  // Gathering the steps in one lambda gives them a single result, so one branch below removes the
  // half-made file whichever step failed.
  auto made = [&]() -> Result<void> {
    VEKO_TRY(db::open_database(path));
    // This path is used once and then deleted, so nothing cached under it may stay.
    db::forget_database_caches(path);
    VEKO_TRY(backup::compact_snapshot(path));
    return backup::check_backup_database(path);
  }();
  if (!made) {
    ::unlink(path.c_str());
    return fail(fmt::format("無法建立空白資料庫：{}", made.error().message));
  }
  return path;
}

// The attachment store goes with the data; what cannot be removed is named.
std::string remove_attachment_files(const std::string& database_path) {
  const fs::path store = fs::path(database_path).parent_path() / "attachments.sqlite";
  std::string note;
  // The suffixes are the side files SQLite may leave beside a database. A file that does not exist
  // counts as removed, and one failure does not stop the others from being tried.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = store.string() + suffix;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      note += fmt::format("{}無法刪除附件檔 {}：{}", note.empty() ? "" : "；", path, std::strerror(errno));
  }
  return note;
}

Result<std::string> reset_in_slot(db::Connection& conn, std::int64_t actor, bool& critical) {
  VEKO_TRY(backup::restore_preconditions(conn));
  GatePause pause;
  // Checked again with the gate paused, since the answer may have changed between the first check
  // and the pause.
  VEKO_TRY(backup::restore_preconditions(conn));
  const std::string db_path = db::connection_path(conn);
  const std::string company = company_name(conn);
  VEKO_TRY_ASSIGN(backup::RestorePoint guard, make_guard_point(conn, "清空前自動備份"));
  // Read after the guard is made, so that the guard is in the list written into the new database.
  VEKO_TRY_ASSIGN(auto points, backup::list_restore_points(conn));
  VEKO_TRY_ASSIGN(std::string fresh, make_fresh_database(conn));
  auto replaced = replace_or_roll_back(conn, fresh, guard.path, "清空未完成；系統已自動恢復原本資料。原因：{}", "清空");
  ::unlink(fresh.c_str());
  if (!replaced) {
    // The text prefix is the only sign that the roll-back failed too; an ordinary failure leaves
    // `critical` false and the slot is given back.
    critical = replaced.error().message.starts_with("嚴重錯誤");
    return fail(replaced.error());
  }
  if (auto r = backup::record_restore_point(conn, points); !r)
    return fail(fmt::format("資料已清空，但還原點清單保存失敗：{}", r.error().message));
  // Done only after the replacement succeeded: a rolled-back reset must still find its
  // attachments.
  const std::string note = remove_attachment_files(db_path);
  (void)auth::write_audit(conn, actor, "database_reset", company.empty() ? std::string("（未命名）") : company, "ok");
  forget_cached_state(db_path);
  // Takes the hold from the new database, so one recorded only in the old data does not linger in
  // memory.
  event::collection_held().store(restore_hold_recorded(conn));
  return fmt::format(
      "已清空，系統回到剛安裝的狀態。清空前的資料已保存為還原點「{}」，可在「備份與還原」下載或切換回來。請重新建立管理者帳號。{}",
      guard.label, note.empty() ? std::string() : fmt::format("（{}，請手動刪除）", note));
}

}  // namespace

Result<std::string> reset_installation(db::Connection& conn, std::string_view confirm, std::int64_t actor) {
  const std::string company = company_name(conn);
  const std::string expected = company.empty() ? std::string("清空") : company;
  if (trim_space(confirm) != expected) return fail(fmt::format("請輸入「{}」確認清空", expected));
  MaintenanceSlot slot;
  if (!slot.taken()) return fail("系統已有更新或維護作業，請完成後再清空");
  bool critical = false;
  auto result = reset_in_slot(conn, actor, critical);
  // Both copies failed: nothing may touch the database until a restart.
  if (critical) slot.keep_taken();
  return result;
}

}  // namespace veko::backup_restore
