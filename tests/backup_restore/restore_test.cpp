// The full restore and the reset on a database file of their own: refusals that
// change nothing, the rows a restore keeps, the hold it leaves, and the way back
// a reset keeps.
#include "backup_restore/restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/restore_points.h"
#include "backup_restore/maintenance.h"
#include "db/open.h"
#include "event/launcher.h"
#include "legacy_hold.h"
#include "support/temp_dir.h"

namespace veko::backup_restore {
namespace {

namespace fs = std::filesystem;

// Runs restores, confirmations and resets against a database file in a temporary directory and
// checks the rows, the restore points and the hold on event collection afterwards. The usual path
// is to take a point, change the data, restore the point, find collection held, and confirm before
// restoring again. The hold lives both in app_settings and in a process-wide flag, and the
// maintenance slot is shared by the process too, so a test has to put back what it changes.
class FullRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag outlives a test, and a successful restore leaves it set. It is cleared before and
    // after each test so that one test's hold cannot leak into the next.
    event::collection_held().store(false);
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  void TearDown() override { event::collection_held().store(false); }

  // Returns the single integer of any query, so it also serves to look up a point's id by its
  // label.
  std::int64_t count(const std::string& sql) { return *conn->query_value<std::int64_t>(sql); }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(conn->execute("INSERT INTO app_settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
                              "value=excluded.value",
                              key, value));
  }
  // Returns 0 on failure after recording it. ASSERT_TRUE cannot be used here because it needs a
  // function returning void.
  std::int64_t point(const std::string& label) {
    auto id = backup::create_restore_point(*conn, label, "restore_guard");
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : 0;
  }

  test::TempDir dir;
  std::string db_path = dir.file("veko.sqlite");
  // Declared after dir, so the connection is destroyed before the directory that holds its file.
  // It is optional because the database is opened only in SetUp.
  std::optional<db::Connection> conn;
};

// All the faults build up on one point, so the rows also fix the order of the checks. The byte is
// flipped from the start, yet the pending removal is reported first; once that is confirmed the
// checksum error appears; with the slot taken, that refusal comes before the checksum. The rows
// cannot be reordered freely.
TEST_F(FullRestore, RefusalsChangeNothing) {
  ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,name) VALUES(1,'甲')"));
  const std::int64_t id = point("點一");
  const std::string path = *conn->query_value<std::string>("SELECT path FROM migration_backups WHERE id=?1", id);
  // Added after the point was taken, so a restore that went through would leave one user instead
  // of two.
  ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,name) VALUES(2,'乙')"));

  // One byte flipped in the middle of the file.
  {
    // Opening for both reading and writing keeps the existing content; opening for writing alone
    // would empty the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(5000);
    char c = 0;
    f.get(c);
    // Reading one byte moved the position to 5001, so it is set back to overwrite the same byte.
    // The exclusive or with 0x01 turns one bit, so the new value differs whatever the old one was.
    f.seekp(5000);
    f.put(static_cast<char>(c ^ 0x01));
  }
  ASSERT_TRUE(conn->execute("INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame) "
                            "VALUES(1,1,'d','e',0,x'00')"));
  struct Case {
    std::string why;
    std::function<void()> before;
    std::string error;
  } cases[] = {
      {"pending removal", [] {},
       "還原已取消：仍有卡機工作未完成（事件移除 1、人員套用 0、指紋工作 0）。請先核對或完成工作。"},
      {"flipped byte", [&] { ASSERT_TRUE(conn->execute("UPDATE queue_advances SET state='confirmed'")); },
       "備份檔校驗碼不符，可能已損毀或被修改；沒有還原任何資料"},
      {"slot taken", [] { ASSERT_TRUE(try_begin_maintenance()); }, "系統已有更新或維護作業，請完成後再還原"},
  };
  for (const auto& c : cases) {
    c.before();
    auto r = restore_from_point(*conn, id, 1);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, c.error) << c.why;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2) << c.why;
    // The one row is the point taken above. A second would mean the guard point was made before
    // the refusal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups"), 1) << c.why << ": no guard point";
    EXPECT_FALSE(event::collection_held().load()) << c.why;
  }
  // Gives back the slot the last row took; while it is held, restores in later tests of this
  // process would be refused.
  end_maintenance();
}

TEST_F(FullRestore, KeepsEveryPointAddsGuardAndSourceAndHoldsCollection) {
  set("company_name", "甲公司");
  ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,name) VALUES(1,'甲')"));
  const std::int64_t first = point("點一");
  ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,name) VALUES(2,'乙')"));
  point("點二");

  auto r = restore_from_point(*conn, first, 7);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r,
            "已還原「點一」。系統還原前的資料已自動保存在本機安全還原點。事件收取已暫停；重新登入後請確認資料，再按「確認並恢復收取」。");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  auto rows = backup::list_restore_points(*conn);
  ASSERT_TRUE(rows);
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& p : *rows) labels.emplace_back(p.label, p.kind);
  // 點二 was taken after the point being restored, so the restored data does not contain it and its
  // row has to be carried over. The guard point and a copy of the source, marked as restored, come
  // on top: two kept plus two added.
  EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                        {"點一", "restore_guard"},
                        {"點二", "restore_guard"},
                        {"完整還原前自動保護點（甲公司）", "restore_guard"},
                        {"點一（已還原來源）", "restored_point"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='database_restore' AND actor_id=7 AND "
                  "target='點一' AND outcome='ok'"),
            1);
  EXPECT_TRUE(event::collection_held().load());
  // The hold is recorded in the database as well as in the flag, so it does not depend on this
  // process's memory alone.
  EXPECT_TRUE(restore_hold_recorded(*conn));

  // The guard point brings back the data of before.
  const std::int64_t guard = count("SELECT id FROM migration_backups WHERE label LIKE '完整還原前%'");
  ASSERT_TRUE(confirm_restored_collection(*conn, 7));
  EXPECT_FALSE(event::collection_held().load());
  ASSERT_TRUE(restore_from_point(*conn, guard, 7));
  // The guard was taken while both users existed, so the count returns from 1 to 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(FullRestore, ConfirmationReleasesOnlyARestoreHold) {
  EXPECT_EQ(confirm_restored_collection(*conn, 1).error().message, "目前沒有待確認的資料庫還原；事件收取狀態未變更。");
  set("restore_collection_hold", "1");
  set("restore_collection_hold_reason", "legacy_install");
  // The setting and the flag are set together, the state an import's hold leaves, so the refusal
  // below can only come from the recorded reason.
  event::collection_held().store(true);
  EXPECT_EQ(confirm_restored_collection(*conn, 1).error().message,
            "這是 701 匯入後的收取暫停；請先停止 701Savelo，再從匯入頁確認恢復。");
  EXPECT_TRUE(event::collection_held().load());
  // The 701 release waits for any maintenance job, and never takes a restore's hold.
  ASSERT_TRUE(try_begin_maintenance());
  // The reason is still legacy_install here, so the taken slot is the only obstacle to the
  // release.
  EXPECT_EQ(resume_legacy_collection_hold(*conn, 1).error().message,
            "目前有更新或維護作業進行中，請稍後再恢復事件收取。");
  end_maintenance();
  set("restore_collection_hold_reason", "restore");
  EXPECT_EQ(resume_legacy_collection_hold(*conn, 1).error().message, "收取暫停不是由 701 匯入建立；狀態未變更。");
  auto r = confirm_restored_collection(*conn, 4);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "已確認還原資料；事件收取已恢復。");
  EXPECT_FALSE(event::collection_held().load());
  // The pattern matches both the hold and its reason; neither row may remain after the
  // confirmation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'restore_collection_hold%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='database_restore_collection_resume' AND "
                  "outcome='confirmed' AND actor_id=4"),
            1);
}

// The confirmation text is the company name, or 清空 when the name is empty. A row with an empty
// value counts as having no name.
TEST_F(FullRestore, ResetKeepsTheWayBack) {
  struct Case {
    std::string company, confirm, error;
  } refusals[] = {
      {"A", "B", "請輸入「A」確認清空"},
      {"", "A", "請輸入「清空」確認清空"},
  };
  for (const auto& c : refusals) {
    set("company_name", c.company);
    auto r = reset_installation(*conn, c.confirm, 1);
    ASSERT_FALSE(r) << c.confirm;
    EXPECT_EQ(r.error().message, c.error);
  }
  set("company_name", "A");
  ASSERT_TRUE(conn->execute("INSERT INTO users(user_no,name) VALUES(1,'甲')"));
  point("點一");
  // This file lies next to the database and is not part of it, so replacing the database alone
  // would leave it behind.
  std::ofstream(dir.file("attachments.sqlite")) << "x";

  // The trailing space is deliberate: "A " is accepted for the company name "A".
  auto r = reset_installation(*conn, "A ", 1);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r,
            "已清空，系統回到剛安裝的狀態。清空前的資料已保存為還原點「清空前自動備份（A）」，可在「備份與還原」下載或切換回來。"
            "請重新建立管理者帳號。");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key='company_name'"), 0);
  // 點一 and the guard point: the reset empties the users and settings but keeps the restore points.
  EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups"), 2);
  EXPECT_FALSE(fs::exists(dir.file("attachments.sqlite")));
  // No file whose name starts with ".fresh-" may be left in the backups folder once the reset is
  // done.
  for (const auto& e : fs::directory_iterator(backup::backups_folder(db_path)))
    EXPECT_FALSE(e.path().filename().string().starts_with(".fresh-")) << e.path();

  // The guard point of the reset restores the data.
  const std::int64_t guard = count("SELECT id FROM migration_backups WHERE label='清空前自動備份（A）'");
  ASSERT_TRUE(restore_from_point(*conn, guard, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

}  // namespace
}  // namespace veko::backup_restore
