// The system and punch export items, the order of the list, the item's two JSON
// forms and the readers of the inputs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/settings.h"
#include "punch_export/auto_export.h"
#include "punch_export/settings.h"
#include "todos/json_read.h"
#include "todos/todo_fixture.h"

namespace veko::test {
namespace {

using nlohmann::json;

// Numbers and numeric text are cut towards zero, so "-2.5" gives -2 and -7.5 gives -7. Blanks
// around the digits are ignored and true counts as 1; null, an array, other text and a missing
// member all give 0.
TEST(TodoJsonRead, IntegerMembers) {
  const json v = json::parse(R"({"a":"3.9","b":"-2.5","c":7.9,"d":true,"e":null,"f":[1],"g":" 12 ","h":"x",
                                 "i":-7.5,"j":false})");
  const std::pair<const char*, std::int64_t> cases[] = {{"a", 3}, {"b", -2}, {"c", 7},  {"d", 1},  {"e", 0}, {"f", 0},
                                                        {"g", 12}, {"h", 0}, {"i", -7}, {"j", 0}, {"z", 0}};
  for (const auto& [name, n] : cases) EXPECT_EQ(todos::json_integer_member(v, name), n) << name;
  // A number is not turned into text, and text is not wrapped in an array: a member of the wrong
  // type reads as empty.
  EXPECT_EQ(todos::json_text_member(v, "c"), "");
  EXPECT_TRUE(todos::json_array_member(v, "a").empty());
}

// A time without a zone is taken as UTC and shown eight hours later, while an explicit offset is
// honoured: 08:00+08:00 is midnight UTC and so again 08:00. Fractions of a second are dropped.
// Text that is not a time comes back trimmed, and an empty one becomes a dash.
TEST(TodoJsonRead, StoredTimes) {
  const std::pair<const char*, const char*> cases[] = {
      {"2027-01-01 00:00:00", "2027/01/01 08:00:00"},   {" 2027-01-01T00:00:00 UTC ", "2027/01/01 08:00:00"},
      {"2027-01-01T08:00:00+08:00", "2027/01/01 08:00:00"}, {"2027-01-01T00:00:00Z", "2027/01/01 08:00:00"},
      {"2027-01-01 00:00:00.250", "2027/01/01 08:00:00"}, {" later ", "later"},
      {"", "—"},
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(todos::display_time(stored), shown) << stored;
}

// The stored form begins with the key and follows a fixed order of members, while the answer form
// is a `json` object, which sorts its names. The target is sorted in the stored form too:
// device_key comes before user_no although it was set second.
TEST(TodoItemForms, StoredTextKeepsRecordOrderAndAnswerFormSortsKeys) {
  todos::TodoItem i;
  i.key = "job:7";
  i.kind = "job";
  i.domain = "roveva";
  i.state = "action";
  i.title = "套用 \"A\"\\";
  i.route = "roveva/sync";
  i.snoozable = true;
  i.target = json{{"user_no", 5}, {"device_key", "a@1"}};
  EXPECT_EQ(todos::serialize_todo_item(i),
            R"({"key":"job:7","kind":"job","domain":"roveva","state":"action","title":"套用 \"A\"\\","subject":"",)"
            R"("reason":"","route":"roveva/sync","meta":"","signature":"","snoozable":true,)"
            R"("target":{"device_key":"a@1","user_no":5}})");
  // Thirty characters are just enough to show "domain" ahead of "key".
  EXPECT_EQ(todos::todo_json(i).dump().substr(0, 30), R"({"domain":"roveva","key":"job:)");
}

// The fixture's backup and update sources read `backup_` and `update_` at each call, so these
// tests only assign new text and need no `reinstall()`.
class SystemTodos : public TodoTest {};

// Each case pairs an update answer with a backup answer and lists the exact keys. Two cloud
// failures in a row are tolerated and the third makes an item. Cloud backup makes up for a missing
// second copy only while there are no attachments.
TEST_F(SystemTodos, UpdateAndBackupItems) {
  struct Case {
    const char* name;
    // The cases copy the fixture's default answers when the table is built, so the assignments in
    // the loop below do not change them.
    std::string update, backup;
    std::vector<std::string> keys;
  } cases[] = {
      {"nothing to do", R"({"ok":true,"available":false})", backup_, {}},
      {"manual update", R"({"ok":true,"available":true,"latest":"2.1","current":"2.0","mode":"manual"})", backup_,
       {"update_available"}},
      {"no second copy", update_, R"({"ok":true,"secondary_dir":"","attachments":0,"cloud_enabled":false})",
       {"backup_no_secondary"}},
      {"cloud covers it", update_, R"({"ok":true,"secondary_dir":"","attachments":0,"cloud_enabled":true})", {}},
      {"attachments stay here", update_, R"({"ok":true,"secondary_dir":"","attachments":3,"cloud_enabled":true})",
       {"backup_no_secondary"}},
      {"two cloud failures", update_, R"({"ok":true,"secondary_dir":"/x","cloud_enabled":true,"cloud_fails":2})", {}},
      {"three cloud failures", update_,
       R"({"ok":true,"secondary_dir":"/x","cloud_enabled":true,"cloud_fails":3,"cloud_day":"2026-12-30"})",
       {"cloud_backup_failed"}},
      {"failed run", update_,
       R"({"ok":true,"status":"failed","secondary_dir":"/x","attachment_status":"failed","last_date":"2026-12-31"})",
       {"backup_failed", "attachment_backup_failed"}},
      {"restore offer", update_,
       R"({"ok":true,"secondary_dir":"/x","cloud":{"cloud_registered":true,"restore_offer":true,"cloud_seen":4,)"
       R"("cloud_latest":"2026-12-31"}})",
       {"cloud_restore_offer"}},
  };
  for (const auto& c : cases) {
    update_ = c.update;
    backup_ = c.backup;
    EXPECT_EQ(keys(system_only()), c.keys) << c.name;
  }
  backup_ = R"({"ok":true,"secondary_dir":"","attachments":3,"cloud_enabled":true})";
  // With attachments the subject gives their number, since they are the reason the item is there
  // at all.
  EXPECT_EQ(item(system_only(), "backup_no_secondary").subject, "3 個請假附件只存在這台主機");
  backup_ = R"({"ok":true,"secondary_dir":"/x","cloud_enabled":true,"cloud_fails":3,"cloud_day":"2026-12-30"})";
  auto cloud = item(system_only(), "cloud_backup_failed");
  EXPECT_EQ(cloud.subject, "已連續失敗 3 次");
  EXPECT_EQ(cloud.meta, "最後成功上傳的是 2026-12-30 的備份；本機備份不受影響");

  update_ = R"({"ok":true,"available":true,"latest":"2.1","current":"2.0","mode":"auto","window":"03:00"})";
  auto u = item(system_only(), "update_available");
  EXPECT_EQ(u.title, "有新版 2.1 可以安裝");
  // Automatic mode puts the start of the window into the reason.
  EXPECT_EQ(u.reason, "會在每天 03:00 起的時段自動安裝；也可以到「版本與更新」立即安裝。");
  update_ = R"({"ok":false,"msg":"檢查失敗"})";
  // An update check that answers with "ok" false is not counted as a failed source, so the list
  // still counts as complete.
  EXPECT_TRUE(todos::collect_todos(conn_, system_only()).failures.empty());
}

// Uses both areas at once to show that the order runs over the whole list and not area by area:
// the queued job of the access area, which is in progress, stands between two system items.
TEST_F(SystemTodos, TheOrderIsStateThenKindThenSubject) {
  backup_ = R"({"ok":true,"status":"failed","secondary_dir":""})";
  update_ = R"({"ok":true,"available":true,"latest":"2.1"})";
  exec("INSERT INTO apply_jobs(id,label) VALUES(4,'同步');"
       "INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state) VALUES(4,1,'a@1','','queued')");
  todos::TodoScope both = access_only();
  both.system = true;
  EXPECT_EQ(keys(both), (std::vector<std::string>{"backup_failed", "update_available", "job:4", "backup_no_secondary"}));
}

// The same failed export is listed for each scope that may export punches, under the widest area
// it has: system before access, and attendance when it has neither. Only the system item can be
// snoozed.
TEST_F(SystemTodos, PunchExportFailureBelongsToTheScopesArea) {
  punch_export::SavedSettings s;
  s.auto_export.dir = "/mnt/punches";
  s.auto_export.daily = true;
  // The failure is reported against saved settings with a folder and a daily run, so both the
  // settings and the status must be stored before anything is collected.
  ASSERT_TRUE(db::write_setting(conn_, punch_export::kSettingsKey, punch_export::saved_settings_text(s)));
  punch_export::AutoExportStatus status;
  status.status = "failed";
  status.detail = "磁碟已滿";
  status.last_run_at = "2027-01-01 07:00:00";
  ASSERT_TRUE(punch_export::save_auto_export_status(conn_, status));
  struct Case {
    bool access, system;
    const char* domain;
    bool snoozable;
  } cases[] = {{false, false, "attendance", false}, {true, false, "roveva", false}, {true, true, "system", true}};
  for (const auto& c : cases) {
    todos::TodoScope scope;
    scope.access = c.access;
    scope.system = c.system;
    scope.export_punches = true;
    auto i = item(scope, "punch_export_failed");
    EXPECT_EQ(i.domain, c.domain);
    EXPECT_EQ(i.snoozable, c.snoozable) << c.domain;
    EXPECT_EQ(i.subject, "/mnt/punches");
    EXPECT_EQ(i.reason, "磁碟已滿");
    // The status holds a last run but no successful one, which gives this text in place of a time.
    EXPECT_EQ(i.meta, "還沒有成功轉存過");
    // The run time is part of the signature, so a later run that fails with the same message gives
    // a different one.
    EXPECT_EQ(i.signature, "2027-01-01 07:00:00;磁碟已滿");
  }
}

}  // namespace
}  // namespace veko::test
