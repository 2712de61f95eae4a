/*
 * Opens database files in different starting states through open_database and checks with plain
 * SQL what the open left in them. A test prepares a file with raw_exec, opens it, and reads the
 * result on the returned connection, or through raw_open where another open_database could migrate
 * the file. The process remembers per path that a file has been migrated, so a test that wants the
 * first-time road again calls forget_database_caches before the next open.
 */
#include "db/open.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/pool.h"
#include "raw_db.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

using test::raw_exec;
using test::raw_open;
using test::rows_of;
using test::value_of;

// Records a failed open with its reason. EXPECT is used because the ASSERT macros return without a
// value and cannot stand in a function that returns a Connection.
Connection open_ok(const std::string& path) {
  auto c = open_database(path);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return std::move(*c);
}

// Gives one line per group. The subselect sorts the permissions that feed group_concat, so the
// texts can be compared, and the LEFT JOIN keeps a group without permissions in the list.
std::string group_table(Connection& c) {
  return rows_of(
      c,
      "SELECT g.builtin, g.name, g.description, group_concat(p.permission, ',') FROM auth_groups g "
      "LEFT JOIN (SELECT * FROM auth_group_permissions ORDER BY permission) p ON p.group_id=g.id "
      "GROUP BY g.id ORDER BY g.id");
}

// Everything a second migration could touch: schema text, settings, groups, ids.
std::string logical_dump(Connection& c) {
  // sqlite_sequence keeps the highest id handed out by AUTOINCREMENT tables, so a row added and
  // removed again still shows here. schema_version rises with a schema change, which catches an
  // object dropped and recreated with the same text.
  return rows_of(c, "SELECT type,name,sql FROM sqlite_master ORDER BY type,name") +
         rows_of(c, "SELECT key,value FROM app_settings ORDER BY key") + group_table(c) +
         rows_of(c, "SELECT * FROM roveva_groups") +
         rows_of(c, "SELECT * FROM sqlite_sequence ORDER BY name") +
         rows_of(c, "PRAGMA schema_version");
}

TEST(OpenDatabase, NewFileGetsTheWholeSchemaAndSeeds) {
  test::TempDir dir;
  Connection c = open_ok(dir.file("new.db"));
  EXPECT_EQ(value_of<std::string>(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value_of<std::int64_t>(c, "PRAGMA user_version"), 7);
  const auto fp = value_of<std::string>(
      c, "SELECT value FROM app_settings WHERE key='schema_migration_fingerprint'");
  EXPECT_EQ(fp, schema_fingerprint());
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
  EXPECT_EQ(
      value_of<std::string>(c, "SELECT value FROM app_settings WHERE key='setup_wizard_state_v1'"),
      R"({"completed":false,"step":1,"data":{}})");
  EXPECT_EQ(rows_of(c, "SELECT name,builtin FROM roveva_groups"), "全部門（ALL）|all\n");
  // The installer group created on the way has no members and is removed again.
  EXPECT_EQ(group_table(c),
            "system|超級管理員|全部功能；權限不可取消|attendance,devices,members,payroll,people,"
            "remote,roveva,system\n"
            "roveva|門禁管理員|門禁全部功能與人員|devices,people,remote,roveva\n"
            "hr|人事主管|人員、考勤、薪資；審核請假、加班、補登|attendance,payroll,people\n");
  // One word names the door-access permission.
  EXPECT_FALSE(c.execute("INSERT INTO auth_group_permissions VALUES(2,'access')"));
  for (auto table :
       {"users", "roveva_events", "auth_accounts", "queue_advances", "apply_items",
        "hr_departments", "approval_people", "person_identity", "cameras", "notify_outbox"}) {
    EXPECT_EQ(
        value_of<std::int64_t>(
            c, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='{}'",
                           table)),
        1)
        << table;
  }
  for (auto gone : {"holidays", "legacy_special_holidays", "external_touch"})
    EXPECT_EQ(value_of<std::int64_t>(
                  c, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name='{}'", gone)),
              0)
        << gone;
  EXPECT_EQ(value_of<std::string>(c, "PRAGMA quick_check"), "ok");
}

TEST(OpenDatabase, RepeatedFullMigrationChangesNothing) {
  test::TempDir dir;
  const auto path = dir.file("twice.db");
  std::string first;
  {
    Connection c = open_ok(path);
    // Taken while the fingerprint is still right. The comparison below therefore also proves that
    // the second migration ran: had it been skipped, the fingerprint with its leading x would show
    // up as a difference.
    first = logical_dump(c);
    // One letter off: the next first-time open must run the full migration.
    ASSERT_TRUE(
        c.execute("UPDATE app_settings SET value='x'||substr(value,2) WHERE "
                  "key='schema_migration_fingerprint'"));
  }
  // The path counts as migrated in this process, so without this call the second open would skip
  // the migration. The block above has already closed the first connection.
  forget_database_caches(path);
  Connection c = open_ok(path);
  EXPECT_EQ(logical_dump(c), first);
}

TEST(OpenDatabase, RoadsAfterTheFirstOpen) {
  test::TempDir dir;
  const auto path = dir.file("roads.db");
  open_ok(path);
  // The write goes past open_database, so the process does not learn of it. A value that survives
  // the next open shows that no migration ran, as a migration stores the current fingerprint.
  auto tamper = [&] {
    raw_exec(path,
             "UPDATE app_settings SET value='0000000000000000' WHERE "
             "key='schema_migration_fingerprint'");
  };
  // Reads through a raw connection, since calling open_database to look could itself run a
  // migration and replace the value.
  auto stored = [&] {
    auto c = raw_open(path);
    return value_of<std::string>(
        c, "SELECT value FROM app_settings WHERE key='schema_migration_fingerprint'");
  };
  // Already migrated in this process: no fingerprint read, no migration.
  tamper();
  open_ok(path);
  EXPECT_EQ(stored(), "0000000000000000");
  // Forgotten: the first open reads the fingerprint and migrates again.
  forget_database_caches(path);
  open_ok(path);
  EXPECT_EQ(stored(), schema_fingerprint());
  // The file replaced by an older one behind the process: migrated again.
  raw_exec(path, "PRAGMA user_version=6");
  // There is no forget before this open: version 6 in the file is enough to send it through the
  // migration, although the path still counts as migrated.
  Connection c = open_ok(path);
  EXPECT_EQ(value_of<std::int64_t>(c, "PRAGMA user_version"), 7);
}

TEST(OpenDatabase, DatabaseFromBeforeVersioningIsSeededAsSetUp) {
  test::TempDir dir;
  const auto path = dir.file("old.db");
  raw_exec(path,
           "CREATE TABLE users(user_no INTEGER PRIMARY KEY, card_tag INTEGER, name TEXT);"
           "INSERT INTO users VALUES(5, 1234, '王小明');");
  Connection c = open_ok(path);
  EXPECT_EQ(
      value_of<std::string>(c, "SELECT value FROM app_settings WHERE key='setup_wizard_state_v1'"),
      R"({"completed":true,"step":3,"data":{}})");
  // Columns added to the old shape, and the person got an identity.
  EXPECT_EQ(rows_of(c, "SELECT user_no,employment_status,person_kind FROM users"),
            "5|active|staff\n");
  EXPECT_EQ(value_of<std::int64_t>(
                c, "SELECT COUNT(*) FROM person_identity WHERE user_no=5 AND retired_at IS NULL"),
            1);
}

TEST(OpenDatabase, NewerDatabaseIsRefusedUntouched) {
  test::TempDir dir;
  const auto path = dir.file("newer.db");
  raw_exec(path, "CREATE TABLE keep(x); PRAGMA user_version=8;");
  // The second round shows that a refusal does not mark the path as migrated, which could let a
  // later open through. The pool must report the same error, since a checkout opens the file too.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = open_database(path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "資料庫版本 8 高於程式支援版本 7");
    auto p = checkout_connection(path);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "資料庫版本 8 高於程式支援版本 7");
  }
  auto raw = raw_open(path);
  EXPECT_EQ(rows_of(raw, "SELECT name FROM sqlite_master"), "keep\n");
  // WAL mode is stored in the file itself, so finding SQLite's default delete mode here proves
  // that the version check comes before the switch to WAL.
  EXPECT_EQ(value_of<std::string>(raw, "PRAGMA journal_mode"), "delete");
}

TEST(OpenDatabase, LocaltimeDefaultsBecomeFixedUtcPlus8) {
  test::TempDir dir;
  const auto path = dir.file("localtime.db");
  raw_exec(
      path,
      "CREATE TABLE users(user_no INTEGER PRIMARY KEY, card_tag INTEGER);"
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, at TEXT DEFAULT (datetime('now','localtime')));");
  std::int64_t version_before = 0;
  {
    auto raw = raw_open(path);
    version_before = value_of<std::int64_t>(raw, "PRAGMA schema_version");
  }
  Connection c = open_ok(path);
  // The default is replaced in the stored CREATE text and the rest of the statement stays as it
  // was. With '+8 hours' a row inserted at 02:00 UTC gets 10:00 whatever time zone the host has.
  EXPECT_EQ(
      value_of<std::string>(c, "SELECT sql FROM sqlite_master WHERE name='notes'"),
      "CREATE TABLE notes(id INTEGER PRIMARY KEY, at TEXT DEFAULT (datetime('now','+8 hours')))");
  EXPECT_EQ(
      value_of<std::int64_t>(c, "SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%localtime%'"),
      0);
  // Other connections compare this number with the one they loaded the schema under, so a direct
  // edit of sqlite_master has to raise it, or they would go on using the old default.
  EXPECT_GT(value_of<std::int64_t>(c, "PRAGMA schema_version"), version_before);
  EXPECT_EQ(value_of<std::string>(c, "PRAGMA quick_check"), "ok");
  ASSERT_TRUE(c.execute("INSERT INTO notes(id) VALUES(1)"));
  EXPECT_EQ(value_of<std::int64_t>(c,
                                   "SELECT abs(strftime('%s',at) - "
                                   "strftime('%s',datetime('now','+8 hours'))) < 5 FROM notes"),
            1);
  // The rewrite left defensive mode on.
  EXPECT_FALSE(c.exec_script("PRAGMA writable_schema=1; UPDATE sqlite_master SET sql=sql"));
}

TEST(OpenDatabase, FailureInsideTheBigTransactionLeavesNothingOfIt) {
  test::TempDir dir;
  const auto path = dir.file("broken.db");
  // An index holding the name of a table that a later step creates makes it fail.
  raw_exec(path,
           "CREATE TABLE users(user_no INTEGER PRIMARY KEY, card_tag INTEGER);"
           "CREATE INDEX queue_holds ON users(card_tag);");
  // The early steps run on their own and the later ones share one transaction, so a failure at
  // queue_holds must undo the later ones and keep the early ones.
  auto c = open_database(path);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("queue_holds"), std::string::npos) << c.error().message;
  // The file is inspected raw because open_database would attempt the migration again and fail on
  // the same name clash.
  auto raw = raw_open(path);
  auto exists = [&](const char* name) {
    return value_of<std::int64_t>(
        raw, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name='{}'", name));
  };
  EXPECT_EQ(exists("roveva_groups"), 1);  // before the transaction: kept
  for (auto inside : {"configured_devices", "auth_accounts", "app_settings", "event_punch_links"})
    EXPECT_EQ(exists(inside), 0) << inside;
  EXPECT_EQ(value_of<std::int64_t>(raw,
                                   "SELECT COUNT(*) FROM pragma_table_info('roveva_events') "
                                   "WHERE name='source_device'"),
            1);  // part of the create statement, not of the transaction
  EXPECT_EQ(value_of<std::int64_t>(raw, "PRAGMA user_version"), 0);
}

TEST(OpenDatabase, FormerAccountPermissionsBecomeGroups) {
  test::TempDir dir;
  const auto path = dir.file("accounts.db");
  raw_exec(path, R"sql(
    CREATE TABLE users(user_no INTEGER PRIMARY KEY, card_tag INTEGER);
    CREATE TABLE auth_accounts(id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE COLLATE NOCASE,
      password_hash TEXT NOT NULL, role TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
      created_at TEXT NOT NULL DEFAULT (datetime('now')));
    CREATE TABLE auth_account_permissions(account_id INTEGER NOT NULL, permission TEXT NOT NULL,
      granted_by INTEGER, granted_at TEXT NOT NULL DEFAULT '', PRIMARY KEY(account_id,permission));
    CREATE TABLE app_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO app_settings VALUES('auth_permissions_compat_v1','applied'),('auth_admin_payroll_default_v1','applied');
    INSERT INTO auth_accounts(id,username,password_hash,role) VALUES
      (1,'boss','h','admin'), (2,' amy@example.com ','h','viewer'), (3,'hana','h','viewer'), (4,'door','h','viewer');
    INSERT INTO auth_account_permissions(account_id,permission) VALUES
      (2,'people'), (3,'people'), (3,'attendance'), (3,'payroll'), (4,'access'), (4,'people');
  )sql");
  Connection c = open_ok(path);
  // Account 3 holds attendance, payroll and people, exactly the seeded 人事主管 set, so it joins that
  // group. Accounts 2 and 4 match no seeded set and get a group of their own, named after the
  // username with its blanks kept, while the email column takes the trimmed form.
  EXPECT_EQ(
      rows_of(
          c,
          "SELECT a.username, a.role, a.email, g.name FROM auth_accounts a "
          "JOIN auth_account_groups m ON m.account_id=a.id JOIN auth_groups g ON g.id=m.group_id "
          "ORDER BY a.id"),
      "boss|admin||超級管理員\n"
      " amy@example.com |viewer|amy@example.com|自訂： amy@example.com \n"
      "hana|viewer||人事主管\n"
      "door|viewer||自訂：door\n");
  // The former word moved over; later steps gave door-access groups devices and remote.
  EXPECT_EQ(rows_of(c,
                    "SELECT group_concat(permission, ',') FROM (SELECT p.permission FROM "
                    "auth_group_permissions p "
                    "JOIN auth_groups g ON g.id=p.group_id WHERE g.name='自訂：door' ORDER BY 1)"),
            "devices,people,remote,roveva\n");
  EXPECT_EQ(value_of<std::string>(c, "SELECT description FROM auth_groups WHERE name='自訂：door'"),
            "由舊版帳號權限轉入");
}

// Two first opens racing through the steps before the transaction failed with
// "duplicate column name" and could add the all-doors group twice.
TEST(OpenDatabase, ConcurrentFirstOpensOfOneFileAllSucceed) {
  test::TempDir dir;
  const auto path = dir.file("race.db");
  // An older shape, so the steps before the transaction have columns to add.
  raw_exec(path, "CREATE TABLE users(user_no INTEGER PRIMARY KEY, card_tag INTEGER);");
  std::vector<std::string> errors(4);
  {
    // A jthread joins in its destructor, so the closing brace waits for the four opens. The errors
    // are read after it, and no lock is needed because each thread writes its own slot.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      threads.emplace_back([&, i] {
        // Clears the migrated mark in each thread, so that a thread starting late still takes the
        // first-time road instead of profiting from one that has finished.
        forget_database_caches(path);
        auto c = open_database(path);
        if (!c) errors[i] = c.error().message;
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto raw = raw_open(path);
  EXPECT_EQ(value_of<std::int64_t>(raw, "SELECT COUNT(*) FROM roveva_groups WHERE builtin='all'"),
            1);
  EXPECT_EQ(value_of<std::int64_t>(raw, "SELECT COUNT(*) FROM auth_groups"), 3);
}

TEST(OpenDatabase, ExpectedSchemaObjectsListTheTrigger) {
  const auto& objects = expected_schema_objects();
  EXPECT_TRUE(objects.contains({"trigger", "auth_remote_revoke_account_update"}));
}

TEST(OpenDatabase, ForeignKeyProblemsAsText) {
  Connection c = open_ok(":memory:");
  ASSERT_TRUE(c.exec_script("INSERT INTO auth_account_groups(account_id,group_id) VALUES(42,1)"));
  auto st = c.prepare("PRAGMA foreign_key_check(auth_account_groups)");
  ASSERT_TRUE(st);
  EXPECT_EQ(collect_foreign_key_problems(*st), std::vector<std::string>{"auth_account_groups:1"});
}

// Fault: the database and its WAL were created 0644 in a 0755 folder, so every local user
// could read the password hashes and live tokens.
TEST(OpenDatabase, DataFolderAndFilesAreOnlyForTheServiceUser) {
  test::TempDir dir;
  // Not created here, so the open has to create the folder and give it its mode.
  const auto folder = dir.path() / "data";
  const std::string path = (folder / "veko.db").string();
  auto mode = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); };
  {
    // The connection has to stay open during the checks: SQLite removes the -wal and -shm files
    // when the last connection closes.
    Connection c = open_ok(path);
    ASSERT_TRUE(c.execute("INSERT INTO app_settings(key,value) VALUES('probe','1')"));
    EXPECT_EQ(mode(folder), std::filesystem::perms(0700));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
      EXPECT_EQ(mode(path + suffix), std::filesystem::perms(0600)) << suffix;
    }
  }
  // A database left readable by others is tightened at the next first open.
  forget_database_caches(path);
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  open_ok(path);
  EXPECT_EQ(mode(path), std::filesystem::perms(0600));
}

}  // namespace
}  // namespace veko::db
