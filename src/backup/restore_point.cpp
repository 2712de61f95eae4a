/*
 * Creates database snapshots as restore points and keeps their list in migration_backups. A
 * restore point is built under a temporary name beside its final place, linked to the final name
 * once complete, hashed and then recorded. Leftover temporary files are cleared before each new
 * one, and the list functions share one row reader.
 */
#include "backup/restore_point.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "backup/snapshot.h"
#include "clock/clock.h"
#include "core/sha256.h"

namespace veko::backup {
namespace fs = std::filesystem;

Result<void> remove_stale_backup_temps(const std::string& folder) {
  // Files touched within the last 24 hours are kept, since another backup or restore may still be
  // using them.
  const auto cutoff = clock().now_unix_seconds() - 86400;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("無法檢查備份暫存檔：{}", ec.message()));
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".plain-") && !name.starts_with(".verify-") &&
        !name.starts_with(".restore-") && !name.starts_with(".import-"))
      continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is skipped rather than judged by its
    // target. An entry that cannot be examined is skipped too.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime >= cutoff) continue;
    if (::unlink(entry.path().c_str()) != 0)
      return fail(fmt::format("無法清理中斷留下的備份暫存檔：{}", std::strerror(errno)));
  }
  return {};
}

// Derives the folder from the open database: /data/a.db gives /data/backups/migration. The folder
// is only named here; create_restore_point makes it.
Result<std::string> backups_folder(db::Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (name == nullptr) return fail("無法取得資料庫檔案位置，未建立備份");
  const std::string file(name);
  // SQLite reports an empty name for in-memory and temporary databases, which have no folder to
  // put a backup beside.
  if (file.empty() || file == ":memory:" || fs::path(file).filename().empty())
    return fail("目前資料庫不支援檔案備份");
  const fs::path parent = fs::path(file).parent_path();
  if (parent.empty()) return fail("無法取得資料庫資料夾");
  return (parent / "backups" / "migration").string();
}

Result<std::int64_t> create_restore_point(db::Connection& conn, std::string_view label,
                                          std::string_view kind) {
  VEKO_TRY_ASSIGN(std::string folder, backups_folder(conn));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("無法建立本機備份資料夾：{}", ec.message()));
  // A failed clean-up stops the backup before any snapshot is made.
  VEKO_TRY(remove_stale_backup_temps(folder));

  // Microseconds of the clock; a name already taken moves on by one.
  std::int64_t micros = clock().now_unix_ms() * 1000;
  fs::path plain, target;
  // Both names carry the same number, so both must be free. If the one ending in 5000 is taken,
  // 5001 is tried next.
  for (;; ++micros) {
    plain = fs::path(folder) / fmt::format(".plain-{}.sqlite", micros);
    target = fs::path(folder) / fmt::format("migration-{}-{}.sqlite", micros, kind);
    if (!fs::exists(plain, ec) && !fs::exists(target, ec)) break;
  }
  auto cleanup = [&] {
    ::unlink(plain.c_str());
    ::unlink(target.c_str());
  };
  const std::string source = sqlite3_db_filename(conn.raw(), "main");
  // A failed snapshot may leave a partial file, which cleanup removes before the error is passed
  // on.
  if (auto r = snapshot_database(source, plain.string()); !r) {
    cleanup();
    return fail(r.error());
  }
  // The final name appears only after the snapshot is complete. Unlike rename, link refuses to
  // replace an existing file, and it works here because both names are in one folder. Removing the
  // temporary name afterwards leaves the data under the final one.
  if (::link(plain.c_str(), target.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    cleanup();
    return fail(fmt::format("無法保存備份：{}", why));
  }
  ::unlink(plain.c_str());
  // Hash and size are taken from the file under its final name, so the record describes what is on
  // disk.
  auto digest = sha256_file(target.string());
  if (!digest) return fail(fmt::format("無法讀取備份檔：{}", digest.error().message));
  VEKO_TRY(insert_restore_point(conn, RestorePoint{.label = std::string(label),
                                                   .kind = std::string(kind),
                                                   .path = target.string(),
                                                   .sha256 = digest->hex,
                                                   .size_bytes = static_cast<std::int64_t>(digest->bytes)}));
  // Must directly follow the insert on the same connection, as another insert there would change
  // the id returned.
  return conn.last_insert_rowid();
}

// created_at is not among the columns, so the time is left to the table; a value set in
// p.created_at is ignored.
Result<void> insert_restore_point(db::Connection& conn, const RestorePoint& p) {
  VEKO_TRY(conn.execute("INSERT INTO migration_backups(label,kind,path,sha256,size_bytes) VALUES(?1,?2,?3,?4,?5)",
                        p.label, p.kind, p.path, p.sha256, p.size_bytes));
  return {};
}

// Adds known restore points with their own creation times. The path identifies a point: a repeat,
// in the list or in the table, adds no row, so the call can be run again. The first error stops
// the loop, and undoing earlier inserts is up to the caller's transaction.
Result<void> record_restore_point(db::Connection& conn, const std::vector<RestorePoint>& points) {
  for (const auto& p : points)
    VEKO_TRY(conn.execute("INSERT INTO migration_backups(label,kind,path,sha256,size_bytes,created_at) "
                          "SELECT ?1,?2,?3,?4,?5,?6 WHERE NOT EXISTS(SELECT 1 FROM migration_backups WHERE path=?3)",
                          p.label, p.kind, p.path, p.sha256, p.size_bytes, p.created_at));
  return {};
}

namespace {

// Columns are read by position, with created_at fourth, ahead of the path. Each query passed in
// must select them in that order, or values end up in the wrong fields.
Result<std::vector<RestorePoint>> read_points(db::Connection& conn, std::string_view sql) {
  std::vector<RestorePoint> out;
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.push_back(RestorePoint{.id = r.int64(0),
                               .label = r.text(1),
                               .kind = r.text(2),
                               .path = r.text(4),
                               .sha256 = r.text(5),
                               .size_bytes = r.int64(6),
                               .created_at = r.text(3)});
  }));
  return out;
}

}  // namespace

Result<std::vector<RestorePoint>> list_restore_points(db::Connection& conn) {
  return read_points(conn, "SELECT id,label,kind,created_at,path,sha256,size_bytes FROM migration_backups ORDER BY id");
}

// Newest first and at most 80: with ids 1 to 100 it returns 100 down to 21, whereas
// list_restore_points returns them all, oldest first.
Result<std::vector<RestorePoint>> recent_restore_points(db::Connection& conn) {
  return read_points(
      conn, "SELECT id,label,kind,created_at,path,sha256,size_bytes FROM migration_backups ORDER BY id DESC LIMIT 80");
}

}  // namespace veko::backup
