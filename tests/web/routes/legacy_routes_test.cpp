// The 701 import routes on a real loopback listener: a stale fingerprint still
// leaves collection held, the hold is released only from the import page, and a
// whole import keeps restore points before and after it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup_restore/maintenance.h"
#include "db/open.h"
#include "event/launcher.h"
#include "support/http/accounts.h"
#include "support/legacy701/folder.h"
#include "web/http/text.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Encodes byte by byte, so one Chinese character in UTF-8 becomes three escapes and a space
// becomes %20. The slash stays literal, which keeps folder paths readable in the body.
std::string form_escape(const std::string& s) {
  std::string out;
  // Iterating as unsigned char matters: std::isalnum is undefined for negative values, which plain
  // char can give for bytes above 0x7F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The collection hold is process-wide state that the server's routes and these tests both touch,
// while the server, its database and the folder root are made anew for each test.
class LegacyRoutes : public ::testing::Test {
 protected:
  // Cleared on both sides of a test, because an ASSERT can leave the body while the hold is still
  // on and the next test would then start paused.
  void SetUp() override { event::collection_held().store(false); }
  void TearDown() override { event::collection_held().store(false); }
  // Opens a new connection per call, so it counts what the server has committed. The SQL must
  // yield exactly one integer.
  std::int64_t count(const std::string& sql) {
    auto c = db::open_database(server.database_path());
    return *c->query_value<std::int64_t>(sql);
  }
  // Preview and apply take the same body; preview leaves the fingerprint empty and apply passes
  // the one to check. The fingerprint goes in unescaped, so it must hold only characters that need
  // no escaping.
  std::string fields(const test::Legacy701Folders& f, const std::string& fingerprint = "") {
    return fmt::format("client_dir={}&server_dir={}&mode=update&fingerprint={}", form_escape(f.client_dir),
                       form_escape(f.server_dir), fingerprint);
  }

  test::TestServer server;
  test::Legacy701Root root;
};

TEST_F(LegacyRoutes, StaleFingerprintKeepsTheHoldAndOnlyTheImportPageReleasesIt) {
  const auto admin = test::setup_first_admin(server);
  test::Legacy701Table t;
  // Punch times are minutes of the day: 8 * 60 = 480 is 08:00.
  t.punches["20250301"] = {{1, {8 * 60}}};
  const auto folders = test::write_701_folder(root.file("one"), t);

  auto preview = admin.post("/api/legacy/install/preview", fields(folders));
  ASSERT_EQ(preview.status, "200 OK") << preview.body;
  EXPECT_EQ(json::parse(preview.body)["punches"]["total_unique"], 1);

  // The folder is untouched, but this fingerprint did not come from the preview, so apply answers
  // as it would for changed source files.
  auto stale = admin.post("/api/legacy/install/apply", fields(folders, std::string(64, '0')));
  EXPECT_EQ(stale.status, "409 Conflict");
  const json s = json::parse(stale.body);
  EXPECT_EQ(s["collection_paused"], true);
  EXPECT_TRUE(s["msg"].get<std::string>().starts_with("匯入未完成；事件收取仍暫停。請先停止 701Savelo，再確認收取狀態。原因：來源檔案在預覽後有變動"))
      << stale.body;
  // The hold is taken before the fingerprint is refused and the failure does not undo it, while no
  // punch has been written.
  EXPECT_TRUE(event::collection_held().load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM punches"), 0);

  // The same stale request now gets another message: a pending hold is refused before the
  // fingerprint is looked at.
  auto second = admin.post("/api/legacy/install/apply", fields(folders, std::string(64, '0')));
  EXPECT_EQ(second.status, "409 Conflict");
  EXPECT_EQ(json::parse(second.body)["msg"], "事件收取已有待確認的暫停，請先完成該項處理。");

  // The backups page has its own confirm route, which must not release a hold that an import took.
  auto wrong_page = admin.post("/api/legacy/backups/confirm-collection", "");
  EXPECT_EQ(wrong_page.status, "409 Conflict");
  EXPECT_TRUE(event::collection_held().load());
  auto status = admin.get("/api/legacy/install/collection-status");
  EXPECT_EQ(status.body, R"({"collection_paused":true,"ok":true})");
  auto released = admin.post("/api/legacy/install/confirm-collection", "");
  EXPECT_EQ(released.status, "200 OK") << released.body;
  EXPECT_FALSE(event::collection_held().load());
}

TEST_F(LegacyRoutes, WholeImportBetweenTwoRestorePoints) {
  const auto admin = test::setup_first_admin(server);
  test::Legacy701Table t;
  t.persons = {{.user_no = 5, .name = "陳大文", .emp_id = "E5"}};
  t.controllers = {{.area = 0, .station = 2, .name = "後門"}};
  t.punches["20250301"] = {{5, {8 * 60, 17 * 60}}};
  const auto folders = test::write_701_folder(root.file("full"), t);
  auto preview = admin.post("/api/legacy/install/preview", fields(folders));
  ASSERT_EQ(preview.status, "200 OK") << preview.body;
  const std::string fingerprint = json::parse(preview.body)["fingerprint"];

  // The test occupies the maintenance slot itself. It must give it back before the next apply, or
  // that one would be refused too.
  ASSERT_TRUE(backup_restore::try_begin_maintenance());
  auto busy = admin.post("/api/legacy/install/apply", fields(folders, fingerprint));
  backup_restore::end_maintenance();
  EXPECT_EQ(json::parse(busy.body)["msg"], "目前有更新或維護作業進行中，請稍後再匯入。");
  EXPECT_FALSE(event::collection_held().load()) << "a busy slot pauses nothing";

  // The refused attempt changed neither the folder nor the hold, so the fingerprint from the first
  // preview still applies.
  auto applied = admin.post("/api/legacy/install/apply", fields(folders, fingerprint));
  ASSERT_EQ(applied.status, "200 OK") << applied.body;
  const json a = json::parse(applied.body);
  // Success leaves the hold on as well; it waits for the confirm route, and here TearDown clears
  // it.
  EXPECT_EQ(a["collection_paused"], true);
  // The numbers are 1 and 2 because the database is new and the refused attempt made no restore
  // point.
  EXPECT_NE(a["msg"].get<std::string>().find("安全備份已完成並驗證：匯入前 #1、匯入完成 #2。"), std::string::npos)
      << applied.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM migration_backups WHERE kind IN ('import_before','import_after')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE user_no=5 AND name='陳大文'"), 1);
  // One punch per listed time, 08:00 and 17:00.
  EXPECT_EQ(count("SELECT COUNT(*) FROM punches WHERE user_no=5"), 2);
  // Station 2 from the folder turns up as node 2 among the controllers not yet bound.
  EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_unbound_controllers WHERE node=2"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key='legacy_701_switch_source'"), 1);
}

}  // namespace
}  // namespace veko::web
