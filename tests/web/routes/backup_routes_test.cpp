// The restore-point routes on a real loopback listener: the list and its
// validity flag, a manual point, a restore with its hold and the one
// confirmation, and the reset after which a first administrator is made again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/restore_points.h"
#include "db/open.h"
#include "event/launcher.h"
#include "support/http/accounts.h"

namespace veko::web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the restore-point routes over HTTP while checking the effect directly in the database
// file. The fixture owns one server and three helpers: one to change the database, one to count
// rows and one to fetch the parsed list. The first test makes two points, damages the newer,
// restores the older and then lifts the hold that the restore set. The second checks who may
// create and reset, then wipes the data and sets the server up again. Steps in both tests build on
// each other, because later counts and list positions depend on the points made earlier.
class BackupRoutes : public ::testing::Test {
 protected:
  // The hold is one flag reached through a function, outside the server object, so a new fixture
  // doesn't reset it. Clearing it on both sides keeps a restore in one test from holding
  // collection in the next.
  void SetUp() override { event::collection_held().store(false); }
  void TearDown() override { event::collection_held().store(false); }

  // Opens a connection for each query, so the read goes to the database as it stands after a
  // restore or reset. Both the connection and the value are dereferenced unchecked, so the query
  // must yield a value, as COUNT and MAX do here.
  std::int64_t count(const std::string& sql) {
    auto c = db::open_database(server.database_path());
    return *c->query_value<std::int64_t>(sql);
  }
  void sql(const std::string& statement) {
    auto c = db::open_database(server.database_path());
    // A failed ASSERT returns from this helper alone; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(c->execute(statement)) << statement;
  }
  json list(const test::SignedClient& admin) {
    auto r = admin.get("/api/legacy/backups");
    EXPECT_EQ(r.status, "200 OK") << r.body;
    return json::parse(r.body);
  }

  test::TestServer server;
};

TEST_F(BackupRoutes, CreateListRestoreAndConfirm) {
  const auto admin = test::setup_first_admin(server);
  sql("INSERT INTO users(user_no,name) VALUES(1,'甲')");
  auto made = admin.post("/api/legacy/backups/create", "");
  ASSERT_EQ(made.status, "200 OK") << made.body;
  const std::int64_t id = count("SELECT MAX(id) FROM migration_backups");
  EXPECT_EQ(json::parse(made.body)["msg"], fmt::format("已建立並驗證手動安全備份 #{}。", id));
  ASSERT_EQ(admin.post("/api/legacy/backups/create", "").status, "200 OK");
  // Added after both points, so the older one holds just the first user. The count of 1 after the
  // restore depends on this.
  sql("INSERT INTO users(user_no,name) VALUES(2,'乙')");

  json listed = list(admin);
  EXPECT_EQ(listed["people"], 2);
  EXPECT_EQ(listed["collection_paused"], false);
  ASSERT_EQ(listed["backups"].size(), 2u);
  // The list runs newest first, so the first point made sits at index 1.
  EXPECT_EQ(listed["backups"][1]["id"], id);
  EXPECT_EQ(listed["backups"][1]["label"], "手動建立的安全備份");
  EXPECT_EQ(listed["backups"][1]["valid"], true);

  // The newer point cut short on disk lists as not valid.
  const std::string newer = fmt::format("SELECT path FROM migration_backups WHERE id={}", id + 1);
  {
    // The newer point is found as id + 1, which relies on the two creates having taken consecutive
    // ids.
    auto c = db::open_database(server.database_path());
    fs::resize_file(*c->query_value<std::string>(newer), 1024);
  }
  EXPECT_EQ(list(admin)["backups"][0]["valid"], false);

  // The first two bodies carry no usable number and get 400. The third names a real point whose
  // file was cut to 1024 bytes, and that is a 409.
  struct Refusal {
    std::string body, status, msg;
  } refusals[] = {
      {"id=abc", "400 Bad Request", "還原點編號無效"},
      {"", "400 Bad Request", "還原點編號無效"},
      {fmt::format("id={}", id + 1), "409 Conflict", "備份檔校驗碼不符，可能已損毀或被修改；沒有還原任何資料"},
  };
  for (const auto& c : refusals) {
    auto r = admin.post("/api/legacy/backups/restore", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["msg"], c.msg) << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups"), 2) << "no guard point";

  auto restored = admin.post("/api/legacy/backups/restore", fmt::format("id={}", id));
  ASSERT_EQ(restored.status, "200 OK") << restored.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  // The two points already there are still listed after the restore, and the total has gone from 2
  // to 4.
  EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups WHERE label='手動建立的安全備份（已還原來源）'"), 1);
  EXPECT_TRUE(event::collection_held().load());

  // A new sign-in made after the restore does the rest, with the system permission rather than the
  // first administrator's session.
  const auto again = test::sign_in_account(server, "ops", {"system"});
  EXPECT_EQ(list(again)["collection_paused"], true);
  auto confirmed = again.post("/api/legacy/backups/confirm-collection", "");
  EXPECT_EQ(confirmed.status, "200 OK") << confirmed.body;
  EXPECT_EQ(json::parse(confirmed.body)["msg"], "已確認還原資料；事件收取已恢復。");
  EXPECT_FALSE(event::collection_held().load());
  // The first confirmation already cleared the hold, so a repeat finds nothing to confirm and gets
  // a conflict instead of a second success.
  auto twice = again.post("/api/legacy/backups/confirm-collection", "");
  EXPECT_EQ(twice.status, "409 Conflict");
  EXPECT_EQ(json::parse(twice.body)["msg"], "目前沒有待確認的資料庫還原；事件收取狀態未變更。");
}

TEST_F(BackupRoutes, PermissionAndReset) {
  const auto admin = test::setup_first_admin(server);
  const auto viewer = test::sign_in_account(server, "viewer", {"people"});
  // The body holds a confirmation word, yet the reply is about permission, so the role is what
  // refuses the viewer.
  for (const char* path : {"/api/legacy/backups/create", "/api/legacy/backups/reset"}) {
    auto r = viewer.post(path, "confirm=清空");
    EXPECT_EQ(r.status, "403 Forbidden") << path;
    EXPECT_EQ(json::parse(r.body)["msg"], "需要管理者權限") << path;
  }
  // The company name becomes the word the reset asks for: with A stored, confirm=B is refused and
  // the message quotes A.
  sql("INSERT INTO app_settings(key,value) VALUES('company_name','A')");
  ASSERT_EQ(admin.post("/api/legacy/backups/create", "").status, "200 OK");

  auto refused = admin.post("/api/legacy/backups/reset", "confirm=B");
  EXPECT_EQ(refused.status, "409 Conflict");
  EXPECT_EQ(json::parse(refused.body)["msg"], "請輸入「A」確認清空");

  auto reset = admin.post("/api/legacy/backups/reset", "confirm=A");
  ASSERT_EQ(reset.status, "200 OK") << reset.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_accounts"), 0);
  // One manual point plus the one the reset makes before clearing gives 2; the points outlive the
  // accounts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups"), 2);

  // A first administrator again, from the loopback listener; the points are there.
  const auto fresh = test::setup_first_admin(server);
  json listed = list(fresh);
  ASSERT_EQ(listed["backups"].size(), 2u);
  EXPECT_EQ(listed["backups"][0]["label"], "清空前自動備份（A）");
  EXPECT_EQ(listed["site"], "");
}

}  // namespace
}  // namespace veko::web
