/*
 * Snapshots are taken from a database that is still open in WAL mode, restored as plain files, and
 * refused in several ways. The tests list the folder after a refusal, because a failed copy must
 * leave neither a target nor a temporary file. A snapshot has to pass the backup check before it
 * gets its final name, and a restore has to pass an integrity check. The last test covers version
 * parsing and the setting write used for updates.
 */
#include "backup/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "backup/update_settings.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::backup {
namespace {
namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a list.
  std::sort(names.begin(), names.end());
  return names;
}

// A database of this system whose last rows are still only in the -wal file.
db::Connection make_wal_database(const std::string& path) {
  auto conn = db::open_database(path);
  EXPECT_TRUE(conn) << conn.error().message;
  // Switching off the automatic checkpoint keeps the new rows in the -wal file.
  EXPECT_TRUE(
      conn->exec_script("PRAGMA wal_autocheckpoint=0;"
                        "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                        "INSERT INTO t(v) VALUES('a'),('b'),('c');"));
  // The open connection is handed to the caller, who must keep it. Closing the last connection
  // would move the rows into the main file and remove the -wal, and the tests would no longer
  // cover that case.
  return std::move(*conn);
}

TEST(Snapshot, CopiesCommittedRowsIncludingTheWalIntoAStandaloneFile) {
  test::TempDir dir;
  auto live = make_wal_database(dir.file("main.db"));
  ASSERT_TRUE(snapshot_database(dir.file("main.db"), dir.file("copy.sqlite")));

  auto copy = open_database_read_only(dir.file("copy.sqlite"));
  ASSERT_TRUE(copy) << copy.error().message;
  // All three rows were still in the -wal file, so a plain copy of the main file would lack them.
  EXPECT_EQ(*copy->query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 3);
  // In this mode the copy needs no -wal or -shm file beside it and can be moved as one file.
  EXPECT_EQ(*copy->query_value<std::string>("PRAGMA journal_mode"), "delete");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("copy.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy holds personal data";
  for (const auto& name : entries(dir.path()))
    EXPECT_FALSE(name.starts_with(".snapshot-")) << name << " left behind";
}

TEST(Snapshot, RefusalsLeaveNothingBehind) {
  test::TempDir dir;
  auto live = make_wal_database(dir.file("main.db"));
  std::ofstream(dir.file("taken.sqlite")) << "keep me";

  auto r = snapshot_database(dir.file("main.db"), dir.file("taken.sqlite"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "備份目標已存在，拒絕覆寫：" + dir.file("taken.sqlite"));
  EXPECT_EQ(read_all(dir.file("taken.sqlite")), "keep me");

  r = snapshot_database(dir.file("missing.db"), dir.file("out.sqlite"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("無法唯讀開啟資料庫：")) << r.error().message;
  EXPECT_FALSE(fs::exists(dir.file("missing.db"))) << "a read-only open creates nothing";

  r = snapshot_database(dir.file("main.db"), dir.file("no-such-folder/out.sqlite"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("無法建立私有備份暫存檔：")) << r.error().message;

  // The -wal and -shm files belong to the live connection, which is still open. Anything beyond
  // these four names would be a remnant of a refused copy.
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"main.db", "main.db-shm", "main.db-wal", "taken.sqlite"}));
}

TEST(Snapshot, ASnapshotFailingTheBackupCheckIsNeverLinked) {
  test::TempDir dir;
  auto live = make_wal_database(dir.file("main.db"));
  // The view is added to the live database, so the copying works and the refusal comes from the
  // check that follows. The extra table t passes that check.
  ASSERT_TRUE(live.exec_script("CREATE VIEW peek AS SELECT 1"));
  auto r = snapshot_database(dir.file("main.db"), dir.file("copy.sqlite"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "備份含有本系統不認得的資料庫物件（peek），可能被改過，不支援載入或還原");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"main.db", "main.db-shm", "main.db-wal"}));
}

TEST(Restore, CopiesTheSnapshotBytesAndNeverOverwrites) {
  test::TempDir dir;
  {
    auto live = make_wal_database(dir.file("live.db"));
    ASSERT_TRUE(snapshot_database(dir.file("live.db"), dir.file("snap.sqlite")));
  }
  // Closing the connection may already have removed the two side files. fs::remove returns false
  // for a missing file and does not throw.
  fs::remove(dir.file("live.db"));
  fs::remove(dir.file("live.db-wal"));
  fs::remove(dir.file("live.db-shm"));
  const std::string bytes = read_all(dir.file("snap.sqlite"));
  // One page cut off the end: the copy must refuse it, not carry it.
  std::ofstream(dir.file("cut.sqlite"), std::ios::binary) << bytes.substr(0, bytes.size() - 4096);

  ASSERT_TRUE(restore_snapshot_file(dir.file("snap.sqlite"), dir.file("main.db")));
  // A restore must give the same bytes, not just the same rows, so that a digest recorded for the
  // snapshot still matches.
  EXPECT_EQ(read_all(dir.file("main.db")), bytes);

  // The cases are an existing target, a missing snapshot and a missing target folder. The first
  // one names the file just restored, which must not be replaced even by identical content.
  struct Case {
    std::string snapshot, target, expected;
  } cases[] = {
      {dir.file("snap.sqlite"), dir.file("main.db"),
       "還原目標已存在，拒絕覆寫：" + dir.file("main.db")},
      {dir.file("gone.sqlite"), dir.file("other.db"), "無法開啟 SQLite 快照：unable to open database file"},
      {dir.file("snap.sqlite"), dir.file("nope/x.db"),
       "無法建立私有還原暫存檔：No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = restore_snapshot_file(c.snapshot, c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message, c.expected);
  }
  // The shortened file still begins like a database, so it takes the integrity check to find the
  // missing page.
  auto cut = restore_snapshot_file(dir.file("cut.sqlite"), dir.file("cut.db"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.starts_with("SQLite 快照完整性檢查失敗：")) << cut.error().message;
  // Neither cut.db nor other.db appears, and no temporary file remains from the four refusals.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"cut.sqlite", "main.db", "snap.sqlite"}));
}

TEST(UpdateSettings, VersionsAndTheSettingUpsert) {
  // A version is exactly three whole numbers with dots between them and nothing before or after.
  // One plus sign before a number is accepted, so "1.2.+3" equals 1.2.3, while a second sign, a
  // minus or a value too large for its number type gives no version.
  struct Case {
    const char* text;
    std::optional<Version> expected;
  } cases[] = {
      {"0.2.271", Version{0, 2, 271}},   {"10.0.1", Version{10, 0, 1}}, {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},         {"1..3", std::nullopt},        {"v1.2.3", std::nullopt},
      {"1.2.+3", Version{1, 2, 3}},      {"1.2.3 ", std::nullopt},      {"", std::nullopt},
      {"1.2.99999999999", std::nullopt}, {"1.2.+", std::nullopt},       {"1.2.++3", std::nullopt},
      {"1.2.-3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
  // Parts compare as numbers, so 2 is less than 10. As text "0.10.0" would sort first.
  EXPECT_LT(*parse_version("0.2.271"), *parse_version("0.10.0"));

  test::TempDir dir;
  auto conn = open_database_direct(dir.file("s.db"));
  ASSERT_TRUE(conn);
  // The file opened here has no schema yet, so the test creates the one table that the write
  // needs.
  ASSERT_TRUE(
      conn->exec_script("CREATE TABLE app_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  ASSERT_TRUE(write_update_setting(*conn, "update_blocked_version", "1.0.0"));
  ASSERT_TRUE(write_update_setting(*conn, "update_blocked_version", "1.0.1"));
  // A second row would make the joined text "1.0.0,1.0.1". The single value shows that the second
  // write replaced the first.
  EXPECT_EQ(*conn->query_value<std::string>("SELECT group_concat(value) FROM app_settings"),
            "1.0.1");
}

}  // namespace
}  // namespace veko::backup
