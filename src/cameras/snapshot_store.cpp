/*
 * Keeps event pictures as files and database rows in step, and limits them by age and total size.
 * store_snapshot writes the file and then its row, while deletion commits the rows first and
 * removes the files after. prune_snapshots picks rows by age, then by size, passes both lists to
 * delete_snapshot_rows and finally tidies the folders. The database row is what counts: totals and
 * retention are worked out from rows, not from the disk.
 */
#include "cameras/snapshot_store.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cameras/camera_registry.h"
#include "clock/clock.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/open.h"

namespace veko::cameras {
namespace fs = std::filesystem;
namespace {

// Bounds how long one transaction keeps other writers out: 1200 rows go as 500, 500 and 200.
constexpr std::size_t kDeleteChunk = 500;
constexpr std::int64_t kMiB = 1'048'576;

// Checks the shape only, so "2024-99-99" passes. clean_folders relies on it before removing a
// folder with its contents.
bool is_date_name(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// The date becomes a folder name. Allowing only digits and "-" keeps path separators and dots out
// of it.
bool event_date_usable(std::string_view d) {
  if (d.size() != 10) return false;
  for (char c : d)
    if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Local time (UTC+8) `days` ago, as stored in captured_at.
std::string local_cutoff(std::int64_t days) {
  // Shifting the seconds by 8 hours makes the plain rendering show local time. For one day the sum
  // is now + 28,800 - 86,400.
  const std::int64_t secs = clock().now_unix_seconds() + 8 * 3600 - days * 86'400;
  auto dt = datetime_from_unix_seconds(secs);
  // The fallback sorts before any real date, so a failed conversion makes nothing count as old.
  return dt ? render_to_string(renderable(*dt), "%Y-%m-%d %H:%M:%S") : std::string("0000-00-00 00:00:00");
}

bool write_file_atomically(const fs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> serial{0};
  fs::path tmp = target;
  // The serial gives each write in this process its own temporary file. It lies beside the target,
  // so the rename stays on one file system and readers see either the old picture or the whole new
  // one.
  tmp += fmt::format(".tmp{}", serial++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// False means no row matched and the caller should insert; an error is a different result.
// rel_path is part of the match, so the same event stored under another date gets its own row.
Result<bool> replace_existing_row(db::Connection& conn, const SnapshotJob& job, const std::string& rel,
                                  std::size_t size) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("UPDATE event_snapshots SET camera_name_snapshot=?4,size_bytes=?6,"
                                        "captured_at=datetime('now','+8 hours') WHERE id=(SELECT id FROM "
                                        "event_snapshots WHERE event_origin=?1 AND event_id=?2 AND camera_id=?3 "
                                        "AND rel_path=?5 ORDER BY id LIMIT 1)"));
  st.bind_all(job.event_origin, job.event_id, job.camera.id, job.camera.name, rel, static_cast<std::int64_t>(size));
  VEKO_TRY(st.run());
  return conn.changes() > 0;
}

Result<void> insert_row(db::Connection& conn, const SnapshotJob& job, const std::string& rel, std::size_t size) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO event_snapshots(event_origin,event_id,camera_id,"
                                        "camera_name_snapshot,rel_path,size_bytes) VALUES(?1,?2,?3,?4,?5,?6)"));
  st.bind_all(job.event_origin, job.event_id, job.camera.id, job.camera.name, rel, static_cast<std::int64_t>(size));
  return st.run();
}

// Removes dated folders before the cutoff with all they hold, and other folders only when empty.
// The cutoff day itself stays, since part of it may still be within retention. Names in YYYY-MM-DD
// form compare as text in date order.
void clean_folders(const fs::path& dir, std::string_view cutoff_date) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per entry, so one folder that cannot be removed does not end the walk.
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    const std::string name = it->path().filename().string();
    if (is_date_name(name) && name < cutoff_date)
      fs::remove_all(it->path(), e2);
    else if (fs::is_empty(it->path(), e2))
      fs::remove(it->path(), e2);
  }
}

}  // namespace

std::string snapshots_dir(std::string_view database_path) {
  // "data/x.db" gives "data/snapshots"; a bare file name gives "snapshots" under the working
  // directory.
  return (fs::path(database_path).parent_path() / "snapshots").string();
}

bool is_safe_snapshot_path(std::string_view p) {
  return !p.empty() && p.front() != '/' && p.front() != '\\' && p.find("..") == std::string_view::npos &&
         p.find(':') == std::string_view::npos;
}

bool store_snapshot(db::Connection& conn, std::string_view database_path, const SnapshotJob& job,
                    std::string_view jpeg) {
  if (!event_date_usable(job.event_date)) return false;
  const fs::path folder = fs::path(snapshots_dir(database_path)) / job.event_date;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  // Built only from origin, event and camera, for example "card_42_cam3.jpg", so a repeated job
  // writes to the same path.
  const std::string name = fmt::format("{}_{}_cam{}.jpg", job.event_origin, job.event_id, job.camera.id);
  if (!write_file_atomically(folder / name, jpeg)) return false;
  const std::string rel = fmt::format("{}/{}", job.event_date, name);
  auto replaced = replace_existing_row(conn, job, rel, jpeg.size());
  if (replaced && *replaced) return true;
  // Inserts only when the update ran and matched nothing. After a failed update it is unknown
  // whether a row exists, and an insert could add a second one.
  if (replaced && insert_row(conn, job, rel, jpeg.size())) return true;
  fs::remove(folder / name, ec);
  return false;
}

// Stopping between commit and file removal leaves a file without a row, not a row whose picture is
// gone. An error rolls back the current chunk only; earlier chunks stay deleted, though the caller
// gets the error and no count.
Result<std::size_t> delete_snapshot_rows(db::Connection& conn, std::string_view database_path,
                                         const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  const fs::path dir = snapshots_dir(database_path);
  std::size_t deleted = 0;
  for (std::size_t start = 0; start < rows.size(); start += kDeleteChunk) {
    const auto end = std::min(rows.size(), start + kDeleteChunk);
    VEKO_TRY(conn.exec_script("BEGIN IMMEDIATE"));
    for (auto i = start; i < end; ++i) {
      auto st = conn.prepare("DELETE FROM event_snapshots WHERE id=?1");
      if (st) st->bind_all(rows[i].first);
      auto r = st ? st->run() : Result<void>(std::unexpected(st.error()));
      if (!r) {
        (void)conn.exec_script("ROLLBACK");
        return std::unexpected(r.error());
      }
    }
    VEKO_TRY(conn.exec_script("COMMIT"));
    // Counts the rows asked for, so an id that was already gone is included.
    deleted += end - start;
    for (auto i = start; i < end; ++i) {
      // The row is already deleted at this point; an unsuitable path only means that no file is
      // touched.
      if (!is_safe_snapshot_path(rows[i].second)) continue;
      std::error_code ec;
      fs::remove(dir / rows[i].second, ec);
    }
  }
  return deleted;
}

Result<std::size_t> prune_snapshots(db::Connection& conn, std::string_view database_path) {
  const auto days = camera_retention_days_setting(conn);
  const auto max_bytes = camera_max_mb_setting(conn) * kMiB;
  const std::string cutoff = local_cutoff(days);

  std::vector<std::pair<std::int64_t, std::string>> old;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id, rel_path FROM event_snapshots WHERE captured_at < ?1 "
                                        "ORDER BY id ASC"));
  st.bind_all(cutoff);
  // Rows are collected first and deleted once the reading is done, so the table does not change
  // under the open query.
  VEKO_TRY(st.each_row([&](db::Statement& r) { old.emplace_back(r.int64(0), r.text(1)); }));
  VEKO_TRY_ASSIGN(auto deleted, delete_snapshot_rows(conn, database_path, old));

  // Summed after the deletion by age, so the size limit removes only what is still needed.
  VEKO_TRY_ASSIGN(auto total, conn.query_value<std::int64_t>("SELECT COALESCE(SUM(size_bytes),0) FROM event_snapshots"));
  if (total > max_bytes) {
    std::vector<std::pair<std::int64_t, std::string>> oldest;
    VEKO_TRY_ASSIGN(auto all, conn.prepare("SELECT id, rel_path, size_bytes FROM event_snapshots ORDER BY id ASC"));
    // Takes the lowest ids until the rest fits. With a total of 130, a limit of 100 and sizes of
    // 20, it takes two rows (110, then 90); later rows are still read but skipped.
    VEKO_TRY(all.each_row([&](db::Statement& r) {
      if (total <= max_bytes) return;
      oldest.emplace_back(r.int64(0), r.text(1));
      total -= r.int64(2);
    }));
    VEKO_TRY_ASSIGN(auto more, delete_snapshot_rows(conn, database_path, oldest));
    deleted += more;
  }
  // The first ten characters of the cutoff are its date, the form in which folders are named.
  clean_folders(snapshots_dir(database_path), std::string_view(cutoff).substr(0, 10));
  return deleted;
}

void snapshot_pruner_loop(std::string database_path) {
  clock().sleep_for(std::chrono::seconds(30));
  for (;;) {
    // The connection lives only for this statement, so none stays open during the hour's sleep. If
    // opening fails, the pass is skipped and the next one tries again.
    if (auto conn = db::open_database(database_path)) (void)prune_snapshots(*conn, database_path);
    clock().sleep_for(std::chrono::seconds(3600));
  }
}

Result<nlohmann::ordered_json> camera_storage_stats(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT COUNT(*), COALESCE(SUM(size_bytes),0) FROM event_snapshots"));
  // An aggregate without GROUP BY yields one row even for an empty table, and COALESCE turns its
  // missing sum into 0.
  VEKO_TRY(st.step());
  const auto used = st.int64(1);
  nlohmann::ordered_json o;
  o["ok"] = true;
  o["count"] = st.int64(0);
  o["used_bytes"] = used;
  // Rounds to one decimal: 1,600,000 bytes are about 1.526 MiB, scaled to 15.26, rounded to 15 and
  // shown as 1.5.
  o["used_mb"] = std::round(static_cast<double>(used) / static_cast<double>(kMiB) * 10.0) / 10.0;
  o["retention_days"] = camera_retention_days_setting(conn);
  o["max_mb"] = camera_max_mb_setting(conn);
  return o;
}

// Columns are read by position, so a change to the caller's SELECT order must be matched here.
nlohmann::ordered_json event_snapshots_json(const db::Statement& r) {
  nlohmann::ordered_json o;
  o["id"] = r.int64(0);
  o["camera_id"] = r.int64(1);
  o["camera_name"] = r.text(2);
  o["size_bytes"] = r.int64(3);
  o["captured_at"] = r.text(4);
  o["url"] = fmt::format("/api/roveva/log/snapshot?id={}", r.int64(0));
  return o;
}

}  // namespace veko::cameras
