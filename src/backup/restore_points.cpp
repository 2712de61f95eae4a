/*
 * Takes in an external SQLite backup as a new restore point, and proves a recorded one before it
 * is handed out. An import writes the bytes under a hidden name, converts the journal mode, checks
 * the database, links it to its lasting name and then records path, digest and size in
 * migration_backups. A lookup goes from the row to the folder test, the digest and the same
 * database check. Calls share no state except the counter behind the import file names.
 */
#include "backup/restore_points.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "backup/snapshot.h"
#include "clock/clock.h"
#include "core/sha256.h"
#include "db/open.h"

namespace veko::backup {
namespace fs = std::filesystem;
namespace {

// Doubles as a marker: import_backup_file recognises a backup that is too new by this prefix, so
// the version message in check_backup_database must keep starting with it.
constexpr std::string_view kNewer = "這份備份來自較新版本的 Veko Roveva";

// Reads the current errno, so it must run before close or another call that can overwrite it.
std::string errno_text() { return std::strerror(errno); }

Result<void> foreign_key_check(const std::string& path) {
  auto conn = open_database_read_only(path);
  if (!conn) return fail(fmt::format("無法檢查 SQLite 關聯：{}", conn.error().message));
  auto st = conn->prepare("PRAGMA foreign_key_check");
  if (!st) return fail(fmt::format("無法檢查 SQLite 關聯：{}", st.error().message));
  std::int64_t rows = 0;
  if (auto r = st->each_row([&](db::Statement&) { ++rows; }); !r)
    return fail(fmt::format("無法檢查 SQLite 關聯：{}", r.error().message));
  if (rows > 0) return fail(fmt::format("備份有 {} 筆關聯檢查錯誤", rows));
  return {};
}

// Letters and digits of any script, blank, "-", "." and "_"; at most 80 kept.
std::string label_text(std::string_view name) {
  // Both separators count, so a Windows path loses its folders too: "C:\tmp\a(1).db" is cut to
  // "a(1).db" here and ends as "a1.db".
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  int kept = 0;
  std::size_t i = 0;
  while (i < name.size() && kept < 80) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length of the UTF-8 character: 0xE5 >> 4 is 0xE, so 3 bytes. A stray
    // continuation byte counts as 1 and is dropped, since neither branch below keeps it.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A character cut off at the end of the name ends the loop. This also keeps the reads of
    // name[i + 1] and name[i + 2] inside the view.
    if (i + len > name.size()) break;
    if (c < 0x80) {
      if (std::isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
        ++kept;
      }
    } else if (len > 1 && !(len == 3 && c == 0xE3 && static_cast<unsigned char>(name[i + 1]) == 0x80)) {
      // Non-ASCII letters and digits are kept; CJK punctuation (U+3000..U+303F) is not.
      const bool fullwidth_punct = len == 3 && c == 0xEF && static_cast<unsigned char>(name[i + 1]) == 0xBC &&
                                   !(static_cast<unsigned char>(name[i + 2]) >= 0x90 &&
                                     static_cast<unsigned char>(name[i + 2]) <= 0x99);
      // U+FF11, a full-width digit, is EF BC 91 and is kept; U+FF01, the full-width "!", is EF BC
      // 81 and is dropped.
      if (!fullwidth_punct) {
        out.append(name.substr(i, len));
        ++kept;
      }
    }
    i += len;
  }
  return out;
}

// O_EXCL turns an existing name into an error instead of an overwrite. Success means that write,
// fsync and close all succeeded; after a failure a partly written file can remain, which the
// caller has to remove.
Result<void> write_new_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("無法暫存備份檔：{}", errno_text()));
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = errno_text();
      ::close(fd);
      return fail(fmt::format("寫入備份檔失敗：{}", e));
    }
    // write may accept fewer bytes than asked, so only the accepted part is dropped and the loop
    // goes on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const std::string e = errno_text();
    ::close(fd);
    return fail(fmt::format("保存備份檔失敗：{}", e));
  }
  if (::close(fd) != 0) return fail(fmt::format("保存備份檔失敗：{}", errno_text()));
  return {};
}

}  // namespace

// Compares whole parts, not characters: with the folder "/d/migration" the path "/d/migration2/a"
// is refused. It works on the text alone and does not touch the disk.
bool path_in_backup_folder(const fs::path& path, const fs::path& folder) {
  for (const auto& part : path)
    if (part == "." || part == "..") return false;
  auto p = path.begin();
  for (const auto& part : folder) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  // The folder itself does not count as inside; at least one more part must follow.
  return p != path.end();
}

// A relative path is resolved against the current working directory; "/srv/main.db" gives
// "/srv/backups/migration".
std::string backups_folder(const std::string& database_path) {
  fs::path parent = fs::absolute(fs::path(database_path)).parent_path();
  return (parent / "backups" / "migration").string();
}

// The version is tested before the schema, so a newer backup is reported as newer and not as one
// with unknown objects. The connection closes with its block, before the foreign-key thread opens
// the file again.
Result<void> check_backup_database(const std::string& path) {
  {
    auto conn = open_database_read_only(path);
    if (!conn) return fail(fmt::format("無法開啟備份檔：{}", conn.error().message));
    VEKO_TRY(snapshot_integrity_check(*conn));
    auto version = conn->query_value<std::int64_t>("PRAGMA user_version");
    if (!version) return fail(fmt::format("無法讀取備份的資料庫版本：{}", version.error().message));
    if (*version > db::SCHEMA_VERSION)
      return fail(fmt::format("{}（資料庫版本 {}，這台支援 {}），請先把軟體更新到最新版再還原", kNewer, *version,
                              db::SCHEMA_VERSION));
    const auto& known = db::expected_schema_sql();
    std::vector<std::string> unknown;
    auto st = conn->prepare("SELECT type,name,COALESCE(sql,'') FROM sqlite_master WHERE type IN ('trigger','view','table')");
    if (!st) return fail(fmt::format("無法開啟備份檔：{}", st.error().message));
    auto listed = st->each_row([&](db::Statement& row) {
      const std::string type = row.text(0), name = row.text(1), sql = row.text(2);
      // Leading blanks are cut and the text is upper-cased, so "  create virtual table" also meets
      // the prefix test below. Blank SQL gives an empty head.
      std::string head = sql.substr(sql.find_first_not_of(" \t\r\n") == std::string::npos
                                        ? sql.size()
                                        : sql.find_first_not_of(" \t\r\n"));
      for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (type == "table") {
        // An ordinary table passes under any name, but a virtual one is refused, since using it
        // runs the code of its module.
        if (head.starts_with("CREATE VIRTUAL")) unknown.push_back(name);
        return;
      }
      // A known name around other SQL would run that SQL on later writes.
      auto it = known.find({type, name});
      if (it == known.end() || it->second != db::normalise_schema_sql(sql)) unknown.push_back(name);
    });
    if (!listed) return fail(fmt::format("無法開啟備份檔：{}", listed.error().message));
    if (!unknown.empty()) {
      std::string names;
      for (std::size_t i = 0; i < unknown.size() && i < 5; ++i) names += fmt::format("{}{}", i ? "、" : "", unknown[i]);
      return fail(fmt::format("備份含有本系統不認得的資料庫物件（{}），可能被改過，不支援載入或還原", names));
    }
    for (const char* table : {"users", "auth_accounts", "migration_backups"}) {
      // A failed query is treated like a missing table.
      auto exists = conn->query_value<std::int64_t>(
          "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table);
      if (!exists || !*exists) return fail(fmt::format("備份缺少 Veko Roveva 必要資料表「{}」，不支援載入或還原", table));
    }
  }
  // A deep foreign-key check recurses; it runs on a thread with a large stack.
  Result<void> result = fail("SQLite 關聯檢查執行緒異常結束");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 16 * 1024 * 1024);
  struct Job {
    const std::string* path;
    Result<void>* result;
  } job{&path, &result};
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // Linux limits a thread name to 15 characters, which this one fills exactly.
        pthread_setname_np(pthread_self(), "sqlite-fk-integ");
        *j->result = foreign_key_check(*j->path);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno, hence strerror(rc).
  if (rc != 0) return fail(fmt::format("無法啟動 SQLite 關聯檢查：{}", std::strerror(rc)));
  // `job` and `result` live in this stack frame, so the function must wait for the thread before
  // it returns.
  pthread_join(thread, nullptr);
  return result;
}

// The recorded digest and size describe the file after its conversion, so they can differ from
// those of the uploaded bytes.
Result<std::int64_t> import_backup_file(db::Connection& conn, const std::string& database_path,
                                        std::string_view bytes, std::string_view file_name) {
  if (bytes.empty()) return fail("備份檔是空的，沒有載入任何資料");
  if (bytes.size() > kMaxBackupUpload) return fail("備份檔超過 128 MB，請確認使用的是系統產生的 SQLite 備份");
  const fs::path folder = backups_folder(database_path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("無法建立本機備份資料夾：{}", ec.message()));
  VEKO_TRY(remove_stale_backup_temps(folder.string()));
  // Two imports within one millisecond still get their own names.
  static std::atomic<unsigned> sequence{0};
  // The counter fills the three digits below the millisecond: 1700000000123 ms with counter 5
  // gives 1700000000123005.
  const std::int64_t micros = clock().now_unix_ms() * 1000 + sequence.fetch_add(1) % 1000;
  const std::string uploading = (folder / fmt::format(".import-{}.uploading", micros)).string();
  const std::string checking = (folder / fmt::format(".import-{}.sqlite", micros)).string();
  const std::string kept = (folder / fmt::format("migration-{}-restored_point.sqlite", micros)).string();
  // Runs on every return from here on. After a success only the hidden names go; the kept name is
  // a second hard link to the same data and survives the unlink of `checking`.
  struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup() {
      for (const auto& p : paths) ::unlink(p.c_str());
    }
  } cleanup{{uploading, checking}};
  VEKO_TRY(write_new_file(uploading, bytes));
  if (::rename(uploading.c_str(), checking.c_str()) != 0)
    return fail(fmt::format("無法暫存外部資料庫：{}", errno_text()));
  // The conversion can rewrite the file, so it has to come before the digest. It also comes before
  // the check, which opens the file read-only and could not change the journal mode.
  auto checked = compact_snapshot(checking);
  if (checked) checked = check_backup_database(checking);
  if (!checked) {
    // The message about a newer version passes unchanged; wrapped in the text below, it would call
    // a valid backup unusable.
    if (checked.error().message.starts_with(kNewer)) return fail(checked.error());
    return fail(fmt::format("檔案不是可用的系統資料庫備份：{}", checked.error().message));
  }
  // link fails when the name is taken, where rename would replace the existing file.
  if (::link(checking.c_str(), kept.c_str()) != 0) return fail(fmt::format("無法保存備份：{}", errno_text()));
  // Until the row is written, a failure must also remove the kept file, or it would stay in the
  // folder without a row.
  cleanup.paths.push_back(kept);
  auto digest = sha256_file(kept);
  if (!digest) return fail(fmt::format("無法保存備份：{}", digest.error().message));
  const std::string label_part = label_text(file_name.empty() ? std::string_view("backup.sqlite") : file_name);
  const std::string label = label_part.empty() ? std::string("載入的外部備份") : fmt::format("外部備份 · {}", label_part);
  auto inserted = insert_restore_point(conn, RestorePoint{.label = label,
                                                           .kind = "restored_point",
                                                           .path = kept,
                                                           .sha256 = digest->hex,
                                                           .size_bytes = static_cast<std::int64_t>(digest->bytes)});
  if (!inserted) return fail(fmt::format("無法保存備份：{}", inserted.error().message));
  // The row now refers to the file, so its path leaves the cleanup list.
  cleanup.paths.pop_back();
  // Read directly after the insert on the same connection; another insert in between would change
  // the value.
  return conn.last_insert_rowid();
}

// The order is deliberate: the path is tested before the file is read, and the file is opened as a
// database only once digest and size match the row. created_at stays empty in the result.
Result<RestorePoint> find_restore_point(db::Connection& conn, const std::string& database_path, std::int64_t id) {
  RestorePoint p;
  bool found = false;
  {
    // The statement ends with this block, so its read on `conn` is not held open during the long
    // file checks.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT label,kind,path,sha256,size_bytes FROM migration_backups WHERE id=?1"));
    st.bind_all(id);
    VEKO_TRY_ASSIGN(found, st.step());
    if (found) p = RestorePoint{.id = id, .label = st.text(0), .kind = st.text(1), .path = st.text(2), .sha256 = st.text(3), .size_bytes = st.int64(4)};
  }
  if (!found) return fail("找不到這個還原點，請重新整理");
  if (!path_in_backup_folder(fs::path(p.path), fs::path(backups_folder(database_path))))
    return fail("還原點不在系統備份資料夾中，已拒絕操作");
  auto digest = sha256_file(p.path);
  if (!digest || digest->hex != p.sha256 || static_cast<std::int64_t>(digest->bytes) != p.size_bytes)
    return fail("備份檔校驗碼不符，可能已損毀或被修改；沒有還原任何資料");
  VEKO_TRY(check_backup_database(p.path));
  return p;
}

// The lists name the finished states. A row in a state not listed counts as unfinished and blocks
// the restore, and a query that fails also ends in an error.
Result<void> restore_preconditions(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto removals, conn.query_value<std::int64_t>(
                                     "SELECT COUNT(*) FROM queue_advances WHERE state NOT IN ('confirmed','abandoned')"));
  VEKO_TRY_ASSIGN(auto applies,
                  conn.query_value<std::int64_t>("SELECT COUNT(*) FROM apply_items WHERE state NOT IN "
                                                 "('verified','failed','skipped','cancelled','resolved')"));
  VEKO_TRY_ASSIGN(auto fingerprints,
                  conn.query_value<std::int64_t>("SELECT COUNT(*) FROM fingerprint_job_items WHERE state NOT IN "
                                                 "('verified','failed','skipped','cancelled')"));
  if (removals + applies + fingerprints > 0)
    return fail(fmt::format("還原已取消：仍有卡機工作未完成（事件移除 {}、人員套用 {}、指紋工作 {}）。請先核對或完成工作。",
                            removals, applies, fingerprints));
  return {};
}

// Bytes from 0x80 up are left alone, so UTF-8 characters stay whole: "A/B:甲" becomes "A_B_甲". A
// missing setting or a failed query gives an empty name.
std::string company_file_name(db::Connection& conn) {
  auto v = conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key='company_name'");
  std::string name = v && *v ? **v : std::string();
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

// Only the digits of created_at count: "2024-05-06 07:08:09" gives the stamp "2024-05-06_0708".
// With fewer than 12 digits, or no row, the id takes its place, so id 7 gives
// "veko-access-backup-7.sqlite".
std::pair<std::string, std::string> backup_download_name(db::Connection& conn, std::int64_t id) {
  std::string digits;
  if (auto created = conn.query_optional<std::string>("SELECT created_at FROM migration_backups WHERE id=?1", id);
      created && *created) {
    for (char c : **created)
      if (c >= '0' && c <= '9') digits += c;
  }
  const std::string stamp = digits.size() >= 12 ? fmt::format("{}-{}-{}_{}", digits.substr(0, 4), digits.substr(4, 2),
                                                              digits.substr(6, 2), digits.substr(8, 4))
                                                : std::to_string(id);
  std::string company = company_file_name(conn);
  if (company.find_first_not_of(" \t") == std::string::npos) company = "veko-access";
  return {fmt::format("veko-access-backup-{}.sqlite", stamp), fmt::format("{}_{}.sqlite", company, stamp)};
}

}  // namespace veko::backup
