/*
 * Opens database connections and brings the schema up to date on the way. The first open of a path
 * in this process secures its files, checks the version and accepts the database as it is only if
 * version and fingerprint both match; otherwise the full migration runs. Later opens of a poolable
 * path take a shorter road with just the version check and the sweeps. Version and fingerprint are
 * written at the end of the migration, so a failure before that makes the next open run it again.
 * The expected triggers and views come from a migrated in-memory database.
 */
#include "db/open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "db/attendance_services.h"
#include "db/auth_services.h"
#include "db/collations.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/pool_state.h"
#include "db/schema_fingerprint.h"
#include "db/settings.h"

namespace veko::db {

std::string_view schema_fingerprint() {
  return SCHEMA_FINGERPRINT;
}

// NOMUTEX leaves out SQLite's own locking per connection, so two threads must not use one
// connection at the same time.
Result<Connection> open_connection(const std::string& path) {
  return Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

namespace {
// While defensive mode is on, SQLite refuses direct writes to sqlite_master;
// rewrite_localtime_defaults() has to lift it for its edit.
Result<void> set_defensive(Connection& conn, bool on) {
  int unused = 0;
  if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, on ? 1 : 0, &unused) != SQLITE_OK)
    return fail(sqlite3_errmsg(conn.raw()), std::string(kSqlite));
  return {};
}
}  // namespace

Result<void> harden_connection(Connection& conn) {
  VEKO_TRY(set_defensive(conn, true));
  int unused = 0;
  // With trusted_schema off, views, triggers and defaults in the file cannot call functions with
  // side effects unless these are marked as innocuous.
  if (sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused) != SQLITE_OK)
    return fail(sqlite3_errmsg(conn.raw()), std::string(kSqlite));
  return {};
}

Result<void> prepare_connection(Connection& conn) {
  VEKO_TRY(harden_connection(conn));
  // Waits up to 10 seconds for another connection's lock before giving SQLITE_BUSY.
  if (int rc = sqlite3_busy_timeout(conn.raw(), 10000); rc != SQLITE_OK)
    return std::unexpected(sqlite_error(conn.raw(), rc));
  conn.set_statement_cache_capacity(Connection::kDefaultStatementCache);
  VEKO_TRY(conn.exec_script("PRAGMA synchronous=FULL"));
  VEKO_TRY(conn.exec_script("PRAGMA temp_store=MEMORY"));
  // A negative value counts KiB rather than pages, so this is about 4 MB whatever the page size.
  VEKO_TRY(conn.exec_script("PRAGMA cache_size=-4000"));
  // Collations belong to a connection, not to the file, so each new connection has to register
  // them.
  return register_people_collations(conn);
}

// Refuses only a database newer than this program. An older version is returned as a value, and
// the caller decides whether to migrate.
Result<int> check_schema_version(Connection& conn) {
  VEKO_TRY_ASSIGN(auto v, conn.query_value<std::int64_t>("PRAGMA user_version"));
  if (v > SCHEMA_VERSION)
    return fail(fmt::format("資料庫版本 {} 高於程式支援版本 {}", v, SCHEMA_VERSION));
  return static_cast<int>(v);
}

namespace {

Result<Connection> open_prepared(const std::string& path) {
  VEKO_TRY_ASSIGN(Connection conn, open_connection(path));
  VEKO_TRY(prepare_connection(conn));
  return conn;
}

Result<void> run_sweeps(Connection& conn, const std::string& path) {
  VEKO_TRY(offboarding_sweep(conn));
  return prune_audit_log(conn, path);
}

Result<bool> database_pre_exists(Connection& conn, int version) {
  // SQLite reports 0 for a file that never set a version, which may be new or just old; the three
  // tables tell these apart.
  if (version != 0) return true;
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
      "AND name IN ('users','roveva_events','configured_devices'))");
}

// Old schemas defaulted times with SQLite's host-local modifier; stored local times
// are fixed UTC+8 here, so the stored definitions are rewritten in place.
Result<void> rewrite_localtime_defaults(Connection& conn) {
  VEKO_TRY_ASSIGN(
      bool found,
      conn.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE sql LIKE '%''localtime''%')"));
  if (!found) return {};
  // Must precede writable_schema, which has no effect in defensive mode. The rewrite sits in a
  // lambda so that every way out of it still reaches the line that turns the mode on again.
  VEKO_TRY(set_defensive(conn, false));
  auto rewrite = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto tx, Transaction::begin(conn, TxMode::Immediate));
    VEKO_TRY_ASSIGN(auto version, conn.query_value<std::int64_t>("PRAGMA schema_version"));
    VEKO_TRY(conn.exec_script("PRAGMA writable_schema=1"));
    // Collects any failure of the edit in one value, so that the block below can close the
    // writable schema and roll back at a single place.
    auto changed = [&]() -> Result<std::string> {
      // For example, datetime('now','localtime') becomes datetime('now','+8 hours').
      VEKO_TRY(
          conn.execute("UPDATE sqlite_master SET sql=replace(sql,'''localtime''','''+8 hours''') "
                       "WHERE sql LIKE '%''localtime''%'"));
      // A raised schema version makes other connections drop their cached schema and read the
      // edited one.
      VEKO_TRY(conn.exec_script(fmt::format("PRAGMA schema_version={}", version + 1)));
      VEKO_TRY(conn.exec_script("PRAGMA writable_schema=0"));
      VEKO_TRY(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"));
      return conn.query_value<std::string>("PRAGMA quick_check");
    }();
    // quick_check answers 'ok' when it finds no fault; any other text undoes the edit before it is
    // committed.
    if (!changed || *changed != "ok") {
      (void)conn.exec_script("PRAGMA writable_schema=0");
      tx.rollback();
      if (!changed) return std::unexpected(changed.error());
      return fail(fmt::format("改台灣時間後結構檢查失敗：{}", *changed));
    }
    return tx.commit();
  }();
  // Cached statements were compiled against the old schema text.
  conn.flush_statement_cache();
  VEKO_TRY(set_defensive(conn, true));
  return rewrite;
}

Result<void> legacy_attendance_migrations(Connection& conn) {
  VEKO_TRY_ASSIGN(auto done, read_setting(conn, "attendance_legacy_migrated_v1"));
  if (done.value_or("") != "1") VEKO_TRY(migrate_legacy_schedules(conn));
  return migrate_attendance_groups_v1(conn);
}

Result<void> unify_mobile_punch_switch(Connection& conn) {
  // The immediate transaction takes the write lock before the marker is read, so two processes
  // cannot both find it unset and do the work twice.
  VEKO_TRY_ASSIGN(auto tx, Transaction::begin(conn, TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto unified, read_setting(conn, "attendance_mobile_switch_unified_v1"));
  if (unified.value_or("") == "1") return tx.commit();
  VEKO_TRY_ASSIGN(auto enabled, read_setting(conn, "attendance_mobile_punch_enabled"));
  // The attendance groups table arrives with the attendance schema steps.
  VEKO_TRY_ASSIGN(bool groups, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                                   "AND name='attendance_groups')"));
  // A missing setting counts as off, like any value but '1', and then mobile punching is cleared
  // in each group. The marker is written in the same transaction, so the change and its record
  // stand or fall together.
  if (enabled.value_or("") != "1" && groups)
    VEKO_TRY(conn.execute("UPDATE attendance_groups SET punch_mobile=0 WHERE punch_mobile<>0"));
  VEKO_TRY(sync_mobile_punch_enabled(conn));
  VEKO_TRY(conn.execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES(?1,'1')",
                        "attendance_mobile_switch_unified_v1"));
  return tx.commit();
}

// Does nothing when the version is already current, as happens when only the fingerprint differed.
Result<void> raise_version(Connection& conn, int from) {
  for (int v = from + 1; v <= SCHEMA_VERSION; ++v)
    VEKO_TRY(conn.exec_script(fmt::format("PRAGMA user_version={}", v)));
  return {};
}

Result<Connection> full_migration(Connection conn, const std::string& path, int version) {
  // Has to be asked before the schema steps, which create the tables it looks for.
  VEKO_TRY_ASSIGN(bool pre_existing, database_pre_exists(conn, version));
  VEKO_TRY(run_schema_steps(conn, pre_existing));
  VEKO_TRY(rewrite_localtime_defaults(conn));
  VEKO_TRY(run_sweeps(conn, path));
  VEKO_TRY(legacy_attendance_migrations(conn));
  VEKO_TRY(unify_mobile_punch_switch(conn));
  VEKO_TRY(raise_version(conn, version));
  VEKO_TRY(conn.execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES(?1,?2)",
                        "schema_migration_fingerprint", schema_fingerprint()));
  mark_path_migrated(path);
  return conn;
}

// The data folder holds password hashes and live tokens: a missing folder is made
// 0700 and the database 0600 before SQLite creates it, which gives its -wal and -shm
// files the same mode. An existing database left readable by others is tightened.
void secure_data_files(const std::string& path) {
  if (!is_poolable_path(path) || path.starts_with("file:")) return;
  const std::filesystem::path file(path);
  // The result is ignored on purpose of the flow: an existing folder keeps its mode, and only the
  // last folder of the path can be created.
  if (const auto folder = file.parent_path(); !folder.empty()) ::mkdir(folder.c_str(), 0700);
  // O_EXCL makes this succeed only for a file that did not exist; an existing one is left
  // untouched and falls through to the mode check.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = path + suffix;
    struct stat st {};
    // Only regular files with some group or other bits are changed, and the owner's bits stay:
    // 0644 becomes 0600.
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(name.c_str(), st.st_mode & 0700);
  }
}

// Road B: the first open of a path in this process.
Result<Connection> open_first_time(const std::string& path) {
  secure_data_files(path);
  VEKO_TRY_ASSIGN(Connection conn, open_prepared(path));
  VEKO_TRY_ASSIGN(int version, check_schema_version(conn));
  if (version == SCHEMA_VERSION) {
    auto stored = read_setting(conn, "schema_migration_fingerprint");
    // A failed read, a missing setting and a different fingerprint are treated alike: all lead to
    // the full migration.
    if (stored && *stored && **stored == schema_fingerprint()) {
      VEKO_TRY(run_sweeps(conn, path));
      mark_path_migrated(path);
      return conn;
    }
  }
  return full_migration(std::move(conn), path, version);
}

}  // namespace

// The short road ends in a return only at the current version. A lower one clears what is cached
// for the path and goes on as a first open, while a newer one has already been refused by
// check_schema_version().
Result<Connection> open_database(const std::string& path) {
  if (is_poolable_path(path) && is_path_migrated(path)) {
    VEKO_TRY_ASSIGN(Connection conn, open_prepared(path));
    VEKO_TRY_ASSIGN(int version, check_schema_version(conn));
    if (version == SCHEMA_VERSION) {
      VEKO_TRY(throttled_offboarding_sweep(conn, path));
      VEKO_TRY(prune_audit_log(conn, path));
      return conn;
    }
    // The file was replaced by an older one behind this process.
    forget_database_caches(path);
  }
  return open_first_time(path);
}

const std::set<std::pair<std::string, std::string>>& expected_schema_objects() {
  static const auto objects = [] {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& [key, sql] : expected_schema_sql()) out.insert(key);
    return out;
  }();
  return objects;
}

// Maps type and name to the normalised SQL of each trigger and view. It is built once per process,
// and any failure yields an empty map that then stays, so callers must expect one. Rows gather in
// a separate map so that a read broken off halfway does not pass as complete.
const std::map<std::pair<std::string, std::string>, std::string>& expected_schema_sql() {
  static const auto objects = [] {
    std::map<std::pair<std::string, std::string>, std::string> out;
    auto conn = open_database(":memory:");
    if (!conn) return out;
    auto st = conn->prepare("SELECT type,name,COALESCE(sql,'') FROM sqlite_master WHERE type IN ('trigger','view')");
    if (!st) return out;
    std::map<std::pair<std::string, std::string>, std::string> found;
    if (!st->each_row([&](Statement& r) { found.emplace(std::pair{r.text(0), r.text(1)}, normalise_schema_sql(r.text(2))); }))
      return out;
    return found;
  }();
  return objects;
}

// Reduces each run of blanks to one space and drops those at both ends, so that layout does not
// count in comparisons: 'CREATE\n  VIEW v ' becomes 'CREATE VIEW v'. Blanks within quoted text are
// reduced as well.
std::string normalise_schema_sql(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Expects rows with a table name and an integer row id in the first two columns, and writes each
// as, say, 'users:5'.
std::vector<std::string> collect_foreign_key_problems(Statement& rows) {
  std::vector<std::string> out;
  (void)rows.each_row(
      [&](Statement& r) { out.push_back(fmt::format("{}:{}", r.text(0), r.int64(1))); });
  return out;
}

}  // namespace veko::db
