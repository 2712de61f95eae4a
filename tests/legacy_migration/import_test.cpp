// The 701 import over folders written by the test generator: what the preview
// counts, what one apply writes in its transaction, that a rerun adds nothing,
// and that a kill before the commit leaves the database as it was.
#include "legacy_migration/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "legacy_migration/preview.h"
#include "support/crash_child.h"
#include "support/legacy701/folder.h"
#include "support/temp_dir.h"

namespace veko::legacy_migration {
namespace {

using nlohmann::json;

// The table has its conflicts built in. Persons 1 and 2 share a card, person 3 has an alias but no
// name, and the controller has a name but no connection settings. Punch times are minutes of the
// day, so 8 * 60 is 08:00.
test::Legacy701Table full_table() {
  test::Legacy701Table t;
  t.persons = {{.user_no = 1, .name = "王小明", .emp_id = "E1", .card = 0x00010002, .pin = 1234},
               {.user_no = 2, .name = "李小華", .emp_id = "E2", .card = 0x00010002},
               {.user_no = 3, .name = "", .alias = "訪客甲"}};
  test::Legacy701Zone zone{.idx = 2, .level = 1};
  zone.days.fill({480, 1080});
  t.zones = {zone};
  t.holidays = {{1, 1}, {10, 10}};
  t.special_holidays = {{2, 28}};
  t.door_names = {{1, "正門"}};
  t.groups = {{.number = 1, .name = "一樓", .doors = {0, 1}}};
  t.controllers = {{.area = 0, .station = 1, .name = "大門"}};
  t.punches["20250301"] = {{1, {8 * 60, 18 * 60}}, {2, {9 * 60}}};
  test::Legacy701Event allowed;
  allowed.record.node = 1;
  allowed.record.user = 1;
  allowed.record.card = 0x00010002;
  allowed.record.at = sim::ClockReading{25, 3, 1, 8, 0, 5, 7};
  // The copy differs in code and minute, so it is a separate event. The list then repeats the
  // allowed one, and three records come down to two events.
  test::Legacy701Event refused = allowed;
  refused.record.code = 13;
  refused.record.at.minute = 2;
  t.events["20250301"] = {allowed, refused, allowed};
  return t;
}

class LegacyImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(db_path);
    ASSERT_TRUE(c) << c.error().message;
    conn.emplace(std::move(*c));
  }
  std::int64_t count(const std::string& sql) { return *conn->query_value<std::int64_t>(sql); }
  // Sets just the two folders and leaves the date limits at their defaults.
  legacy::LegacyImportSource source(const test::Legacy701Folders& f) {
    legacy::LegacyImportSource s;
    s.client_dir = f.client_dir;
    s.server_dir = f.server_dir;
    return s;
  }

  test::TempDir dir;
  test::Legacy701Root root;
  std::string db_path = dir.file("veko.sqlite");
  // Optional, so that SetUp can report a failed open and the crash test can close the connection
  // before reopening the file.
  std::optional<db::Connection> conn;
};

// The database has no person 1, so the punch counts as new and its user as unknown at the same
// time. Record 0 adds nothing to the total.
TEST_F(LegacyImport, OneDailyFileHoldsOneUniquePunch) {
  test::Legacy701Table t;
  t.punches["20250301"] = {{1, {8 * 60}}};  // 96 bytes: record 0 and person 1
  const auto folders = test::write_701_folder(root.file("one"), t);
  auto preview = preview_701_folder(*conn, db_path, source(folders), true);
  ASSERT_TRUE(preview) << preview.error().message;

  const json p = json::parse(*preview);
  EXPECT_EQ(p["ok"], true) << *preview;
  EXPECT_EQ(p["punches"]["total_unique"], 1);
  EXPECT_EQ(p["punches"]["new"], 1);
  EXPECT_EQ(p["punches"]["unknown_users"], 1);
  EXPECT_EQ(p["sources"]["dut_count"], 1);
  EXPECT_EQ(p["sources"]["event_count"], 0);
  EXPECT_EQ(p["fingerprint"].get<std::string>().size(), 64u);
}

// Plans and applies the same folder twice. The first apply must fill the tables and the second
// must find every event and punch already there.
TEST_F(LegacyImport, FullFolderAppliesOnceAndARerunAddsNothing) {
  const auto folders = test::write_701_folder(root.file("full"), full_table());
  auto plan = plan_701_import(*conn, db_path, source(folders), true);
  ASSERT_TRUE(plan) << plan.error().message;
  // The first holder keeps a shared card. Person 2 is still imported but without the card, and the
  // dropped card is recorded later with person 1 as its owner.
  EXPECT_EQ(plan->adjusted, std::vector<std::string>{"人員 #2 李小華：卡號 1:00002 與 #1 王小明 重複，人照常匯入、卡號未帶入"});
  EXPECT_EQ(plan->data.events.size(), 2u) << "the repeated event is read once";
  EXPECT_EQ(plan->data.unbound.size(), 1u);
  // Person 3 has no name to import, so the alias is kept in a list of its own, keyed by user
  // number.
  EXPECT_EQ(plan->data.alias_only, (std::map<unsigned, std::string>{{3, "訪客甲"}}));

  auto summary = apply_701_folder(*conn, *plan, true, 1);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_NE(summary->find("歷史通行事件：新增 2 筆、已存在略過 0 筆。"), std::string::npos) << *summary;
  // The folder names controller 1 but gives no address for it, so it is stored as unbound and not
  // as a configured device.
  EXPECT_NE(summary->find("另有 1 台卡機在這台電腦找不到 701 連線設定"), std::string::npos) << *summary;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE user_no IN (1,2)"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_card_dropped WHERE user_no=2 AND owner=1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_zones WHERE idx=2 AND name='701 時段 02'"), 1);
  // Two rows carry this name, matching the two entries in holidays; the one in special_holidays is
  // not among them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM holiday_dates WHERE name='701 假日'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_unbound_controllers WHERE node=1 AND name='1-大門'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_events"), 2);
  // The allowed card read adds its punch; the daily file adds three.
  EXPECT_EQ(count("SELECT COUNT(*) FROM punches"), 3);
  // Both events come from node 1, including the refused one, and each stores the door name that
  // the folder gives.
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_events WHERE door_name_snapshot='正門'"), 2);

  auto again = plan_701_import(*conn, db_path, source(folders), true);
  ASSERT_TRUE(again);
  // The fingerprint depends on the folder and not on the database, so it is unchanged after the
  // first apply.
  EXPECT_EQ(again->data.fingerprint, plan->data.fingerprint);
  auto rerun = apply_701_folder(*conn, *again, true, 1);
  ASSERT_TRUE(rerun) << rerun.error().message;
  EXPECT_NE(rerun->find("歷史通行事件：新增 0 筆、已存在略過 2 筆。每日考勤打卡：新增 0 筆、已存在略過 3 筆。"),
            std::string::npos)
      << *rerun;
  EXPECT_EQ(count("SELECT COUNT(*) FROM roveva_events"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM punches"), 3);
}

// The plan is filled by hand, which tests the apply step without reading any folder. The device
// key is the address, an @ and the node.
TEST_F(LegacyImport, ControllersAreRegisteredRetiredAndUnconfirmed) {
  ImportPlan plan;
  plan.data.controllers = {{.address = "192.168.1.20:1621", .node = 4, .name = "4-側門", .area = 0}};
  ASSERT_TRUE(apply_701_folder(*conn, plan, false, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM configured_devices WHERE device_key='192.168.1.20:1621@4' AND model='E' AND "
                  "model_confirmed=0 AND retired_at IS NOT NULL"),
            1);
  // Applying the same plan again finds the device by its key, so it is counted as existing and no
  // second row is added.
  auto second = apply_701_folder(*conn, plan, false, 1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("卡機：新增 0 台、已存在略過 1 台。"), std::string::npos) << *second;
}

// Some files count towards the fingerprint and others are just listed by name. Each change below
// is compared with the first value to show which kind it is.
TEST_F(LegacyImport, FingerprintFollowsHashedBytesOnly) {
  auto t = full_table();
  const auto folders = test::write_701_folder(root.file("fp"), t);
  const std::string first = legacy::import_701_range(source(folders))->fingerprint;
  { std::ofstream(folders.client_dir + "/Default.usrDoorMap") << "listed only"; }
  // The stream above is a temporary that closes at the end of its statement, so the text is on
  // disk before this read.
  auto listed = legacy::import_701_range(source(folders));
  EXPECT_EQ(listed->fingerprint, first);
  EXPECT_NE(std::find(listed->other_files.begin(), listed->other_files.end(), "701Vuzodo\\Default.usrDoorMap"),
            listed->other_files.end());
  { std::ofstream(folders.client_dir + "/2025Duty.wth") << "hashed"; }
  EXPECT_NE(legacy::import_701_range(source(folders))->fingerprint, first);
  // The extra file has to go before the next step; otherwise it alone would keep the fingerprint
  // different and the punch change would prove nothing.
  std::filesystem::remove(folders.client_dir + "/2025Duty.wth");
  // Moves one punch from 08:00 to 08:01. One changed minute in a daily file must be enough to
  // alter the fingerprint.
  t.punches["20250301"][0].second[0] = 8 * 60 + 1;
  test::write_701_folder(root.file("fp"), t);
  EXPECT_NE(legacy::import_701_range(source(folders))->fingerprint, first);
  auto bad = source(folders);
  // The date is checked against the calendar and not just for its shape. The next case uses two
  // valid dates in the wrong order.
  bad.date_from = "2025-02-30";
  EXPECT_EQ(legacy::import_701_range(bad).error().message, "開始日期格式無效");
  bad.date_from = "2025-03-02";
  bad.date_to = "2025-03-01";
  EXPECT_EQ(legacy::import_701_range(bad).error().message, "開始日期不能晚於結束日期");
}

// Runs in the child process only: the apply until the fault point kills it.
TEST(LegacyApplyChild, RunUntilKilled) {
  const char* db = std::getenv("VEKO_LEGACY_CHILD_DB");
  const char* root = std::getenv("VEKO_LEGACY_CHILD_ROOT");
  // In a normal run these variables are not set and the test skips itself, so the fault point is
  // armed only in the child.
  if (!db || !root) GTEST_SKIP() << "child process of the 701 crash test only";
  test::arm_crash_child();
  auto conn = db::open_database(db);
  // Each exit code marks a place where the child stopped: 5 for the open, 6 for the plan, and 4 if
  // the apply returned without being killed. The parent accepts none of them.
  if (!conn) std::_Exit(5);
  legacy::LegacyImportSource s;
  // The child builds the folder paths from the root, because the value returned by the generator
  // exists only in the parent process.
  s.client_dir = std::string(root) + "/701Vuzodo";
  s.server_dir = std::string(root) + "/701Savelo";
  auto plan = plan_701_import(*conn, db, s, true);
  if (!plan) std::_Exit(6);
  (void)apply_701_folder(*conn, *plan, true, 1);
  std::_Exit(4);
}

// The child is chosen by its test name and killed at the named fault point, so both strings must
// match their counterparts.
TEST_F(LegacyImport, KilledBeforeTheCommitLeavesNothing) {
  test::write_701_folder(root.file("crash"), full_table());
  auto child = test::run_crash_child("LegacyApplyChild.RunUntilKilled", "legacy_apply_written",
                                     {{"VEKO_LEGACY_CHILD_DB", db_path}, {"VEKO_LEGACY_CHILD_ROOT", root.file("crash")}});
  // A status of -1 means that the child was killed. With any other status the empty tables below
  // would prove nothing.
  ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
  // Closing the old connection and opening the file again makes the checks read what is really on
  // disk after the kill.
  conn.reset();
  auto c = db::open_database(db_path);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->query_value<std::string>("PRAGMA integrity_check"), "ok");
  // The apply writes to several tables in one transaction, so a row left in any of these would
  // show a partial import.
  for (const char* table : {"users", "roveva_events", "punches", "time_zones", "holiday_dates",
                            "legacy_unbound_controllers", "legacy_card_dropped"})
    EXPECT_EQ(*c->query_value<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {}", table)), 0) << table;
}

}  // namespace
}  // namespace veko::legacy_migration
