/*
 * Copies SQLite databases so that the target name appears only when the copy is complete. Both a
 * snapshot and a restore fill an exclusive temporary file in the target's folder, then sync, close
 * and hard-link it to the target through put_in_place. A snapshot is converted to a rollback
 * journal and checked before that last step; a restore checks its source first and then copies
 * plain bytes. An early return leaves the removal of the temporary file to TempFile's destructor.
 */
#include "backup/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "backup/restore_points.h"
#include "clock/clock.h"
#include "db/open.h"

namespace veko::backup {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the number is closed
// once and cannot hit a file that was later given the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Returns the errno of a failed close, or 0.
  int close() {
    // Closing twice is harmless and reports 0, which lets put_in_place close early and the
    // destructor run afterwards.
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A private temporary file beside the target, removed unless kept.
class TempFile {
 public:
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // A moved-from string has no guaranteed content, so it is cleared; otherwise the old object
  // could unlink the file the new one owns.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)) {
    o.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Name pattern like ".snapshot-{}.sqlite.tmp"; the file is created 0600 and exclusive.
  static Result<TempFile> create(const std::string& target, std::string_view pattern) {
    // Process id, counter and random number together make a clash unlikely; O_EXCL settles it if
    // one happens.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // The file must share the target's folder because a hard link cannot cross file systems.
    const fs::path dir = fs::path(target).parent_path();
    for (int attempt = 0;; ++attempt) {
      const std::string unique =
          fmt::format("{}-{}-{:08x}", ::getpid(), counter.fetch_add(1), rd());
      const std::string name = fmt::format(fmt::runtime(pattern), unique);
      const std::string path = (dir.empty() ? fs::path(name) : dir / name).string();
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) return TempFile(path, Fd(fd));
      // Only a taken name is worth another try with a new one. Attempts run from 0 to 8, so the
      // ninth clash is the last.
      if (errno != EEXIST || attempt >= 8) return fail(errno_text(errno));
    }
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int close() { return fd_.close(); }

  // Links the file to `target` (refusing an existing one) and syncs the folder.
  Result<void> keep_as(const std::string& target) {
    // On failure path_ stays set and the destructor still removes the temporary file. link does
    // the refusing in one step, so a target created after an earlier existence test is not
    // overwritten.
    if (::link(path_.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
    ::unlink(path_.c_str());
    // An empty path tells the destructor that nothing is left to remove.
    path_.clear();
    const fs::path dir = fs::path(target).parent_path();
    Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder makes the new name itself durable, as the file's own fsync covers only
    // its content. This is best effort: the result does not change the outcome.
    if (d.valid()) ::fsync(d.get());
    return {};
  }

 private:
  TempFile(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

// symlink_status does not follow links, so a dangling link counts as existing. A lookup that fails
// for another reason gives false; the later link call still decides.
bool exists_or_link(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

Result<void> online_copy(db::Connection& source, db::Connection& dest, int pages_per_step,
                         const std::function<void()>& between_steps) {
  sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  // SQLite stores the error of a failed init in the destination connection, so the message is read
  // from there.
  if (b == nullptr) return fail(sqlite3_errmsg(dest.raw()));
  int rc = SQLITE_OK;
  int busy = 0;
  for (;;) {
    rc = sqlite3_backup_step(b, pages_per_step);
    if (rc == SQLITE_OK) {
      // Reached only when pages remain. With -1 a successful step answers SQLITE_DONE at once, so
      // the callback does not run.
      if (between_steps) between_steps();
      continue;
    }
    // A writer holding the file for a moment: three tries, 100 ms apart.
    if (rc == SQLITE_BUSY && ++busy < 3) {
      clock().sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    break;
  }
  // Needed on failure as well as success, since it frees the backup object and ends its hold on
  // both connections.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
  return {};
}

// The online backup copies the source's header, and with it a WAL setting. Switching to DELETE
// moves pending pages into the main file, so later copies and digests of that one file cover
// everything. Needs write access and no other open connection.
Result<void> compact_snapshot(const std::string& path) {
  auto conn = db::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(fmt::format("無法開啟資料庫快照：{}", conn.error().message));
  if (auto r = db::harden_connection(*conn); !r) return fail(fmt::format("無法開啟資料庫快照：{}", r.error().message));
  auto mode = conn->query_value<std::string>("PRAGMA journal_mode=DELETE");
  if (!mode) return fail(fmt::format("無法整理資料庫快照：{}", mode.error().message));
  // SQLite answers with the mode now in force and may keep the old one without an error, so the
  // answer itself must be compared.
  if (*mode != "delete") return fail(fmt::format("無法整理資料庫快照：{}", *mode));
  return {};
}

Result<void> snapshot_integrity_check(db::Connection& conn) {
  auto first = conn.query_value<std::string>("PRAGMA integrity_check");
  if (!first) return fail(fmt::format("SQLite 快照完整性檢查失敗：{}", first.error().message));
  if (*first != "ok") return fail(fmt::format("SQLite 快照完整性檢查失敗：{}", *first));
  return {};
}

namespace {

// The messages of the last steps of one kind of copy.
struct PlaceMessages {
  std::string_view sync_failed;
  std::string_view target_exists;
  std::string_view keep_failed;
};

// Syncs and closes the finished temporary file and links it to the target.
Result<void> put_in_place(TempFile& temp, const std::string& target, const PlaceMessages& m) {
  if (auto r = sync_fd(temp.fd()); !r)
    return fail(fmt::format(fmt::runtime(m.sync_failed), r.error().message));
  if (int err = temp.close(); err != 0)
    return fail(fmt::format(fmt::runtime(m.sync_failed), errno_text(err)));
  if (auto r = temp.keep_as(target); !r) {
    // Tells a target that appeared during the copy apart from other link failures, and reports it
    // with the same text as the test made at the start.
    if (exists_or_link(target)) return fail(fmt::format(fmt::runtime(m.target_exists), target));
    return fail(fmt::format(fmt::runtime(m.keep_failed), r.error().message));
  }
  return {};
}

}  // namespace

Result<db::Connection> open_database_direct(const std::string& path) {
  VEKO_TRY_ASSIGN(db::Connection conn, db::open_connection(path));
  if (int rc = sqlite3_busy_timeout(conn.raw(), 10000); rc != SQLITE_OK)
    return std::unexpected(db::sqlite_error(conn.raw(), rc));
  return conn;
}

Result<db::Connection> open_database_read_only(const std::string& path) {
  auto conn = db::Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(fmt::format("無法唯讀開啟資料庫：{}", conn.error().message));
  // Hardening comes before the first query, because the file may be a backup from elsewhere.
  if (auto r = db::harden_connection(*conn); !r)
    return fail(fmt::format("無法唯讀開啟資料庫：{}", r.error().message));
  sqlite3_busy_timeout(conn->raw(), 10000);
  return conn;
}

Result<void> snapshot_database(const std::string& database_path, const std::string& target_path) {
  // An early exit that saves the work of copying; keep_as enforces the rule again at the end.
  if (exists_or_link(target_path))
    return fail(fmt::format("備份目標已存在，拒絕覆寫：{}", target_path));
  VEKO_TRY_ASSIGN(db::Connection source, open_database_read_only(database_path));

  auto temp = TempFile::create(target_path, ".snapshot-{}.sqlite.tmp");
  if (!temp) return fail(fmt::format("無法建立私有備份暫存檔：{}", temp.error().message));
  {
    // Opened without the create flag: TempFile has already made the empty file with mode 0600. The
    // block closes this connection before compact_snapshot needs the file to itself.
    auto dest = db::Connection::open(temp->path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!dest) return fail(fmt::format("建立資料庫快照失敗：{}", dest.error().message));
    // One step: a copy in small steps restarts at every commit of a writer and
    // may never end while collectors write.
    if (auto r = online_copy(source, *dest, -1); !r)
      return fail(fmt::format("建立資料庫快照失敗：{}", r.error().message));
  }
  VEKO_TRY(compact_snapshot(temp->path()));
  // The full backup check applies to the system's own snapshots too, so a database with broken
  // foreign keys yields an error and no target file.
  VEKO_TRY(check_backup_database(temp->path()));
  return put_in_place(
      *temp, target_path,
      {"無法保存資料庫快照：{}", "備份目標已存在，拒絕覆寫：{}", "無法保存資料庫快照：{}"});
}

Result<void> restore_snapshot_file(const std::string& snapshot_path,
                                   const std::string& target_path) {
  if (exists_or_link(target_path))
    return fail(fmt::format("還原目標已存在，拒絕覆寫：{}", target_path));
  {
    auto snapshot = db::Connection::open(snapshot_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!snapshot) return fail(fmt::format("無法開啟 SQLite 快照：{}", snapshot.error().message));
    if (auto r = db::harden_connection(*snapshot); !r)
      return fail(fmt::format("無法開啟 SQLite 快照：{}", r.error().message));
    // Only the integrity is checked here, not version, schema or foreign keys. The block then
    // closes the connection before the bytes are read.
    VEKO_TRY(snapshot_integrity_check(*snapshot));
  }
  // Copies the main file only. Pages still in a -wal file would be missing, so the snapshot must
  // already use a rollback journal, as compact_snapshot leaves it.
  Fd in(::open(snapshot_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(fmt::format("無法開啟還原快照：{}", errno_text(errno)));

  auto temp = TempFile::create(target_path, ".restore-{}.sqlite.tmp");
  if (!temp) return fail(fmt::format("無法建立私有還原暫存檔：{}", temp.error().message));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("無法複製還原快照：{}", errno_text(errno)));
    if (n == 0) break;
    // A write may take only part of the block; `off` marks how much of the n bytes has arrived.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(temp->fd(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(fmt::format("無法複製還原快照：{}", errno_text(errno)));
      off += w;
    }
  }
  return put_in_place(
      *temp, target_path,
      {"無法同步還原快照：{}", "還原目標已存在，拒絕覆寫：{}", "無法保存已驗證的還原快照：{}"});
}

}  // namespace veko::backup
