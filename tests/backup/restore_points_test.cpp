// Which files the backup check accepts, and the restore-point lookup.
#include "backup/restore_points.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "backup/snapshot.h"
#include "core/sha256.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::backup {
namespace {

// Gives each test a live database and a good snapshot of it in a fresh folder. Tests alter copies
// of the snapshot or import its bytes, so the good file stays a valid reference throughout.
class RestorePoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c);
    ASSERT_TRUE(snapshot_database(db_path, good));
  }
  // A copy of the good backup changed by one statement.
  std::string altered(const std::string& name, const std::string& sql) {
    const std::string path = dir.file(name);
    // Working on a copy keeps the cases independent: a view added for one case does not show up in
    // the next.
    std::filesystem::copy_file(good, path);
    // The connection closes on return, so the caller checks a file that nobody is still writing.
    auto c = open_database_direct(path);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->exec_script(sql)) << sql;
    return path;
  }

  // The folder must be declared before the two paths, because members are initialised in this
  // order and both paths are built from it.
  test::TempDir dir;
  std::string db_path = dir.file("veko.sqlite");
  std::string good = dir.file("good.sqlite");
};

TEST_F(RestorePoints, BackupCheck) {
  // An empty error means the backup is accepted. An extra plain table is allowed, while unknown
  // triggers, views and virtual tables are refused by name. Seven unknown views yield a message
  // with the first five. The orphan row points at group 999, which does not exist, and foreign
  // keys are switched off first because the insert would otherwise fail.
  struct Case {
    std::string name, sql, error;
  } cases[] = {
      {"extra-table.sqlite", "CREATE TABLE notes(x)", ""},
      {"newer.sqlite", "PRAGMA user_version=8",
       "這份備份來自較新版本的 Veko Roveva（資料庫版本 8，這台支援 7），請先把軟體更新到最新版再還原"},
      {"trigger.sqlite", "CREATE TRIGGER sneaky AFTER INSERT ON users BEGIN SELECT 1; END",
       "備份含有本系統不認得的資料庫物件（sneaky），可能被改過，不支援載入或還原"},
      {"no-accounts.sqlite", "PRAGMA foreign_keys=OFF; DROP TABLE auth_accounts",
       "備份缺少 Veko Roveva 必要資料表「auth_accounts」，不支援載入或還原"},
      {"view.sqlite", "CREATE VIEW peek AS SELECT 1",
       "備份含有本系統不認得的資料庫物件（peek），可能被改過，不支援載入或還原"},
      {"virtual.sqlite", "CREATE VIRTUAL TABLE search USING fts5(x)",
       "備份含有本系統不認得的資料庫物件（search），可能被改過，不支援載入或還原"},
      {"seven.sqlite",
       "CREATE VIEW v1 AS SELECT 1; CREATE VIEW v2 AS SELECT 1; CREATE VIEW v3 AS SELECT 1;"
       "CREATE VIEW v4 AS SELECT 1; CREATE VIEW v5 AS SELECT 1; CREATE VIEW v6 AS SELECT 1;"
       "CREATE VIEW v7 AS SELECT 1",
       "備份含有本系統不認得的資料庫物件（v1、v2、v3、v4、v5），可能被改過，不支援載入或還原"},
      {"orphan.sqlite", "PRAGMA foreign_keys=OFF; INSERT INTO legacy_roveva_group_map(source_group,group_id) VALUES(1,999)",
       "備份有 1 筆關聯檢查錯誤"},
  };
  for (const auto& c : cases) {
    auto r = check_backup_database(altered(c.name, c.sql));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      // The check must stop here on an unexpected success, since there would be no error to read
      // on the next line.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// Fault: a known trigger name was accepted whatever its SQL, so a backup could
// plant code that the restored database would run on later writes.
TEST_F(RestorePoints, KnownTriggerNameWithOtherSqlIsRefused) {
  // An in-memory database gets the current schema, so the trigger to imitate is looked up instead
  // of being written into the test.
  auto fresh = db::open_database(":memory:");
  ASSERT_TRUE(fresh);
  auto name = fresh->query_value<std::string>("SELECT name FROM sqlite_master WHERE type='trigger' LIMIT 1");
  ASSERT_TRUE(name) << "the schema has no trigger to imitate";
  auto table = fresh->query_value<std::string>("SELECT tbl_name FROM sqlite_master WHERE name=?1", *name);
  ASSERT_TRUE(table);
  // The name and the table stay those of the real trigger, and only the timing and body are new. A
  // check by name alone would accept this file.
  const std::string path = altered("planted.sqlite", fmt::format("DROP TRIGGER {0}; CREATE TRIGGER {0} AFTER INSERT ON "
                                                                 "{1} BEGIN DELETE FROM users; END",
                                                                 *name, *table));
  auto r = check_backup_database(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("備份含有本系統不認得的資料庫物件（{}），可能被改過，不支援載入或還原", *name));
  // Only white space differing from the schema is the same object.
  EXPECT_TRUE(check_backup_database(good));
}

TEST_F(RestorePoints, ImportLimitsAndLookup) {
  auto conn = db::open_database(db_path);
  ASSERT_TRUE(conn);
  EXPECT_EQ(import_backup_file(*conn, db_path, "", "x").error().message, "備份檔是空的，沒有載入任何資料");
  // One byte over the limit is enough. The content would not pass as a database either, so the
  // message also shows that the size is checked first.
  EXPECT_EQ(import_backup_file(*conn, db_path, std::string(kMaxBackupUpload + 1, 'x'), "x").error().message,
            "備份檔超過 128 MB，請確認使用的是系統產生的 SQLite 備份");
  // This input passes both size checks and fails when it is read as a database.
  auto foreign = import_backup_file(*conn, db_path, "random bytes", "x");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message.starts_with("檔案不是可用的系統資料庫備份：")) << foreign.error().message;
  // Nothing of a refused import stays in the backups folder.
  EXPECT_TRUE(std::filesystem::is_empty(backups_folder(db_path)));

  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The name is a Windows path as a browser might send it. The label keeps what follows the last
  // backslash, including the blank, and drops the question mark.
  auto id = import_backup_file(*conn, db_path, bytes, "C:\\folder\\每日 備份?.sqlite");
  ASSERT_TRUE(id) << id.error().message;
  auto point = find_restore_point(*conn, db_path, *id);
  ASSERT_TRUE(point) << point.error().message;
  EXPECT_EQ(point->label, "外部備份 · 每日 備份.sqlite");
  EXPECT_EQ(point->kind, "restored_point");

  // A recorded file outside the backups folder is refused before it is read.
  ASSERT_TRUE(conn->execute("UPDATE migration_backups SET path=?1 WHERE id=?2", good, *id));
  EXPECT_EQ(find_restore_point(*conn, db_path, *id).error().message, "還原點不在系統備份資料夾中，已拒絕操作");
  // This path begins with the backups folder and then climbs out of it. Comparing the start of the
  // text would let it through, so the path has to be resolved before it is compared.
  ASSERT_TRUE(conn->execute("UPDATE migration_backups SET path=?1 WHERE id=?2",
                            backups_folder(db_path) + "/../../good.sqlite", *id));
  EXPECT_EQ(find_restore_point(*conn, db_path, *id).error().message, "還原點不在系統備份資料夾中，已拒絕操作");
  EXPECT_EQ(find_restore_point(*conn, db_path, 99).error().message, "找不到這個還原點，請重新整理");
}

TEST_F(RestorePoints, PointFilesAndTheirRows) {
  auto conn = db::open_database(db_path);
  ASSERT_TRUE(conn);
  auto memory = db::open_database(":memory:");
  ASSERT_TRUE(memory);
  // A restore point is a file copy, which an in-memory database cannot provide.
  EXPECT_EQ(create_restore_point(*memory, "x", "restore_guard").error().message, "目前資料庫不支援檔案備份");

  const std::filesystem::path folder = backups_folder(db_path);
  // These are leftovers such as an interrupted backup or upload would leave. Creating a restore
  // point clears old ones from the folder, and the directory, the link and the young file are
  // there to show what it spares.
  std::filesystem::create_directories(folder / ".plain-dir");
  for (const char* name : {".plain-old.sqlite", ".import-old.uploading", ".plain-young.sqlite"})
    std::ofstream(folder / name) << "x";
  std::filesystem::create_symlink(folder / ".plain-young.sqlite", folder / ".plain-link");
  // The two old files are set back 25 hours, past the age at which leftovers are removed. It has
  // to happen after they are written, because writing sets the time again.
  const auto day_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(25);
  std::filesystem::last_write_time(folder / ".plain-old.sqlite", day_ago);
  std::filesystem::last_write_time(folder / ".import-old.uploading", day_ago);

  auto a = create_restore_point(*conn, "一", "restore_guard");
  // The second point has the same kind and will normally fall in the same second, so its file name
  // needs more than those two parts to be unique.
  auto b = create_restore_point(*conn, "二", "restore_guard");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(std::filesystem::exists(folder / ".plain-old.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(folder / ".import-old.uploading"));
  // symlink_status looks at the link itself, so the link is tested for its own existence and not
  // for that of its target.
  for (const char* kept : {".plain-young.sqlite", ".plain-dir", ".plain-link"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder / kept))) << kept;

  auto points = list_restore_points(*conn);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 2u);
  EXPECT_NE((*points)[0].path, (*points)[1].path) << "same kind in the same second";
  for (const auto& p : *points) {
    struct stat st {};
    ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A -wal file beside the backup would mean that the recorded digest does not cover all of its
    // content.
    EXPECT_FALSE(std::filesystem::exists(p.path + "-wal"));
    // The digest and size are taken from the file again, so the row is compared with what is
    // really on disk.
    auto digest = sha256_file(p.path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->hex, p.sha256);
    EXPECT_EQ(static_cast<std::int64_t>(digest->bytes), p.size_bytes);
  }

  // A listed path is not recorded twice; the others keep the created_at they carry.
  RestorePoint fresh{.label = "三", .kind = "restored_point", .path = "/elsewhere/3.sqlite", .sha256 = "00",
                     .size_bytes = 1, .created_at = "2027-01-02 03:04:05"};
  // The list holds one path already recorded and one new one, so the two rows become three. The
  // new path does not exist on disk, which shows that recording does not open the file.
  ASSERT_TRUE(record_restore_point(*conn, {(*points)[0], fresh}));
  EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM migration_backups"), 3);
  EXPECT_EQ(*conn->query_value<std::string>("SELECT created_at FROM migration_backups WHERE label='三'"),
            "2027-01-02 03:04:05");
}

TEST_F(RestorePoints, DownloadNames) {
  auto conn = db::open_database(db_path);
  ASSERT_TRUE(conn);
  // Row 3 has a readable time and row 4 does not. The first gives 2027-01-02_0304 in the name,
  // without the seconds, and the second falls back to its id.
  ASSERT_TRUE(conn->execute("INSERT INTO migration_backups(id,label,kind,path,sha256,size_bytes,created_at) "
                            "VALUES(3,'a','restored_point','/x','',0,'2027-01-02 03:04:05'),"
                            "(4,'b','restored_point','/x','',0,'bad')"));
  // Two names are expected for each download: a plain ASCII one, which never contains the company,
  // and a UTF-8 one, which does. A blank company name gives "veko-access", and the slash and colon
  // in the last case become underscores.
  struct Case {
    std::string company;
    std::int64_t id;
    std::string plain, utf8;
  } cases[] = {
      {"", 3, "veko-access-backup-2027-01-02_0304.sqlite", "veko-access_2027-01-02_0304.sqlite"},
      {"  ", 4, "veko-access-backup-4.sqlite", "veko-access_4.sqlite"},
      {"好公司/台北:1", 3, "veko-access-backup-2027-01-02_0304.sqlite", "好公司_台北_1_2027-01-02_0304.sqlite"},
  };
  for (const auto& c : cases) {
    // The upsert lets every turn set the name, whether or not the key has a row yet.
    ASSERT_TRUE(conn->execute("INSERT INTO app_settings(key,value) VALUES('company_name',?1) "
                              "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                              c.company));
    EXPECT_EQ(backup_download_name(*conn, c.id), std::pair(c.plain, c.utf8)) << c.company;
  }
}

}  // namespace
}  // namespace veko::backup
