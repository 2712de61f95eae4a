// The stored choices of the to-do list: dismissals that hold while the item's
// text stays, snoozes that hold while its signature does, and the refusals of the
// three changes, on a migrated database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "todos/todo_fixture.h"

namespace veko::test {
namespace {

using todos::TodoScope;

// The same text goes into the device rows and, behind a prefix such as device_pending:, into the
// item keys, so a change here moves both sides of each comparison together.
constexpr const char* kDoor = "10.0.0.5:1621@2";

// The tests set update_, backup_ and table rows first, then collect. Listing through keys() is not
// a plain read: it also deletes stored choices that no longer hold, and several tests call it for
// that effect alone.
class TodoList : public TodoTest {
 protected:
  // Both ends are included and n serves as person and as user number, so clears(1, 3) followed by
  // clears(4, 4) leaves four distinct rows for the door.
  void clears(int from, int to) {
    for (int n = from; n <= to; ++n)
      exec(fmt::format("INSERT INTO pending_clear(person_id,user_no,device_key) VALUES({},{},'{}')", n, n, kDoor));
  }
  // Builds the whole list for the scope, so it has the same clearing effect on stored choices as
  // keys().
  bool listed(const TodoScope& scope, const std::string& key) {
    auto k = keys(scope);
    return std::find(k.begin(), k.end(), key) != k.end();
  }
  // Starts from the access scope and adds the system area, which lets one list hold door items as
  // well as update and backup items.
  static TodoScope both() {
    TodoScope s = access_only();
    s.system = true;
    return s;
  }
};

// With three rows the subject counts 3, and the dismissal is tied to that text. The door must be
// online and the rows present before the dismissal, because only an item that is currently listed
// can be dismissed.
TEST_F(TodoList, ADismissalHoldsUntilTheCountChanges) {
  online_controller(kDoor, "大門");
  clears(1, 3);
  const std::string key = fmt::format("device_pending:{}", kDoor);
  EXPECT_EQ(item(access_only(), key).subject, "大門：3 位待移除");
  auto done = todos::dismiss_todo(conn_, access_only(), key);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.msg, "已刪除警告；工作紀錄保留，狀況改變時會重新提醒");
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='todo_dismiss'"), key + " warning_only");
  EXPECT_FALSE(listed(access_only(), key));

  // A fourth row turns the count in the subject from 3 to 4, so the stored dismissal no longer
  // matches the text.
  clears(4, 4);
  EXPECT_TRUE(listed(access_only(), key));
  // The listing one line above removed the outdated row. Hiding the mismatch without deleting it
  // would let the old dismissal take effect again if the count fell back to 3.
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_dismissals"), "0");
}

// The cases run in order on one database. Seven are refused and three accepted, and the checks
// after the loop count on exactly those three leaving a trace.
TEST_F(TodoList, SnoozeRefusals) {
  online_controller(kDoor, "大門");
  clears(1, 1);
  update_ = R"({"ok":true,"available":true,"latest":"2.1.0","current":"2.0.0","mode":"manual"})";
  backup_ = R"({"ok":true,"status":"ok","secondary_dir":"","attachments":0,"cloud_enabled":false})";
  // A stored drift of 90 is enough to raise the clock_drift item that the last case snoozes.
  exec(fmt::format("INSERT INTO device_clock(device_key,drift) VALUES('{}',90)", kDoor));
  const std::string drift = fmt::format("clock_drift:{}", kDoor);
  // The pairs show the order of the checks. "2" exceeds the one-day limit of update_available as
  // well, yet gets the message about the permitted choices, so 1, 7 or 30 is tested before the
  // limit of the item. "7" passes the first test and fails the second. Blanks around a number are
  // accepted, as " 1 " shows.
  struct Case {
    TodoScope scope;
    std::string key, days;
    bool ok;
    std::string msg;
  } cases[] = {
      {both(), "update_available", "7", false, "此項目最多只能暫緩 1 天"},
      {both(), "update_available", "2", false, "暫緩天數只能選 1、7 或 30 天"},
      {both(), "update_available", "14", false, "暫緩天數只能選 1、7 或 30 天"},
      {both(), "update_available", "x", false, "請選擇暫緩天數"},
      {both(), "update_available", "", false, "請選擇暫緩天數"},
      {access_only(), "update_available", "1", false, "找不到這個待辦，可能已經處理完成，或此帳號沒有這個領域的權限"},
      {both(), fmt::format("device_pending:{}", kDoor), "1", false, "此項目與安全相關，不能暫緩，請直接處理"},
      {both(), "update_available", " 1 ", true, "已暫緩 1 天；狀況改變或解決後會自動恢復提醒"},
      {both(), "backup_no_secondary", "30", true, "已暫緩 30 天；狀況改變或解決後會自動恢復提醒"},
      {both(), drift, "30", true, "已暫緩 30 天；狀況改變或解決後會自動恢復提醒"},
  };
  for (const auto& c : cases) {
    auto a = todos::snooze_todo(conn_, c.scope, c.key, c.days, "");
    EXPECT_EQ(a.ok, c.ok) << c.key << " " << c.days;
    EXPECT_EQ(a.msg, c.msg) << c.key << " " << c.days;
  }
  // The ends are counted from the test clock at 2027-01-01T00:00:00Z: one day gives 2027-01-02 and
  // thirty days give 2027-01-31. The inner ORDER BY puts the rows in key order before they are
  // joined.
  EXPECT_EQ(one("SELECT group_concat(todo_key||'='||until,' ') FROM (SELECT * FROM todo_snoozes ORDER BY todo_key)"),
            "backup_no_secondary=2027-01-31T00:00:00Z " + drift + "=2027-01-31T00:00:00Z "
            "update_available=2027-01-02T00:00:00Z");
  // Ten attempts leave three audit rows, so a refused snooze is not recorded.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='todo_snooze'"), "3");
}

// The reason is two blanks and 250 characters. Cutting before trimming would leave 198 characters,
// so a length of 200 proves the order. Each character takes three bytes in UTF-8, and SQLite's
// length() counts characters, so a cut by bytes would show up too.
TEST_F(TodoList, AReasonIsTrimmedThenCutTo200Characters) {
  backup_ = R"({"ok":true,"status":"ok","secondary_dir":"","attachments":0})";
  std::string reason = "  ";
  for (int i = 0; i < 250; ++i) reason += "備";
  ASSERT_TRUE(todos::snooze_todo(conn_, system_only(), "backup_no_secondary", "7", reason).ok);
  EXPECT_EQ(one("SELECT length(reason) FROM todo_snoozes"), "200");
  EXPECT_EQ(one("SELECT substr(reason,1,1) FROM todo_snoozes"), "備");
  // The prefix is 14 ASCII characters, which makes 214 in all: the audit row holds the shortened
  // reason, not the one passed in.
  EXPECT_EQ(one("SELECT length(outcome) FROM auth_audit WHERE action='todo_snooze'"),
            std::to_string(std::string_view("days=7;reason=").size() + 200));
}

TEST_F(TodoList, ASnoozeWithoutSignatureHoldsWhateverTheTextsSayUntilItEnds) {
  backup_ = R"({"ok":true,"status":"ok","secondary_dir":"","attachments":0})";
  ASSERT_TRUE(todos::snooze_todo(conn_, system_only(), "backup_no_secondary", "30", "等新硬碟").ok);
  // The attachment count goes from 0 to 3 and changes the subject. For an item snoozed with a
  // signature over that text this would end the snooze; here it must not.
  backup_ = R"({"ok":true,"status":"ok","secondary_dir":"","attachments":3})";
  EXPECT_EQ(item(system_only(), "backup_no_secondary").subject, "3 個請假附件只存在這台主機");
  auto collected = todos::collect_todos(conn_, system_only());
  // The items are moved into the call, so collected.items must not be read afterwards.
  auto built = todos::build_todo_list(conn_, false, true, std::move(collected.items), true, now_utc()->utc, true);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->active.empty());
  ASSERT_EQ(built->snoozed.size(), 1u);
  const auto& entry = built->snoozed[0];
  EXPECT_EQ(entry["until"], "2027-01-31T00:00:00Z");
  EXPECT_EQ(entry["reason"], "等新硬碟");
  EXPECT_EQ(entry["account"], "");  // account 1 does not exist
  EXPECT_EQ(entry["todo"]["key"], "backup_no_secondary");
  // Ten characters cover the opening brace and the quoted word account, which pins it as the first
  // key of the entry.
  EXPECT_EQ(entry.dump().substr(0, 10), R"({"account")");

  // Thirty days land exactly on the stored end, 2027-01-31T00:00:00Z. The item is back at that
  // very moment, so the end itself no longer belongs to the snooze.
  fake_.advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(keys(system_only()), std::vector<std::string>{"backup_no_secondary"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_snoozes"), "0");
}

// When a source cannot be read, a missing item may still exist, so its dismissal or snooze has to
// survive. Only once every source answers does absence mean that the item is gone and its choices
// can be deleted.
TEST_F(TodoList, AnIncompleteListKeepsTheChoicesOfMissingItems) {
  // Nothing in this test creates the items behind these keys. job:8 ended one second before the
  // test clock's midnight, while job:9 has four days left.
  exec("INSERT INTO todo_dismissals(todo_key,domain,signature,created_at) VALUES('device_pending:gone@1','roveva',"
       "'{}','2026-12-31 00:00:00');"
       "INSERT INTO todo_snoozes(todo_key,domain,signature,until,created_at) VALUES('job:9','roveva','1;0;0;0;0',"
       "'2027-01-05T00:00:00Z','2026-12-31T00:00:00Z'),('job:8','roveva','','2026-12-31T23:59:59Z',"
       "'2026-12-30T00:00:00Z')");
  backup_ = R"({"ok":false,"msg":"磁碟讀取失敗"})";
  auto collected = todos::collect_todos(conn_, both());
  EXPECT_EQ(collected.failures, std::vector<std::string>{"自動備份：磁碟讀取失敗"});
  // Called only for its clearing effect. The end of a snooze is judged by the clock alone, so
  // job:8 goes even though the list is incomplete.
  keys(both());
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_dismissals"), "1");
  EXPECT_EQ(one("SELECT group_concat(todo_key) FROM todo_snoozes"), "job:9");  // job:8 had ended

  // Without a msg the failure falls back to a general text after the name of the source.
  backup_ = R"({"ok":false})";
  EXPECT_EQ(todos::collect_todos(conn_, both()).failures, std::vector<std::string>{"自動備份：讀取失敗"});

  // A good backup with a second directory raises no item and no failure. The list is now complete
  // and empty, and the same keys that survived above are removed.
  backup_ = R"({"ok":true,"status":"ok","secondary_dir":"/mnt/copy"})";
  EXPECT_TRUE(keys(both()).empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_dismissals"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_snoozes"), "0");
}

TEST_F(TodoList, AnAccountWithoutTheSystemAreaLeavesSystemChoicesAlone) {
  update_ = R"({"ok":true,"available":true,"latest":"2.1.0","current":"2.0.0"})";
  ASSERT_TRUE(todos::dismiss_todo(conn_, both(), "update_available").ok);
  EXPECT_TRUE(keys(both()).empty());
  // Version 2.2.0 replaces 2.1.0 in the item, so the dismissal is out of date from here on.
  update_ = R"({"ok":true,"available":true,"latest":"2.2.0","current":"2.0.0"})";
  // This scope does not see system items, so it cannot tell whether the dismissal still fits and
  // must leave the row. The next listing, with the system area, deletes it and shows the item.
  keys(access_only());
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_dismissals"), "1");
  EXPECT_EQ(keys(both()), std::vector<std::string>{"update_available"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_dismissals"), "0");
}

TEST_F(TodoList, AnUnreadableSnoozeEndIsDeleted) {
  update_ = R"({"ok":true,"available":true,"latest":"2.1.0"})";
  // The signature repeats the offered version 2.1.0; the end "soon" is the part that cannot be
  // read as a time. Such a row must not hide the item for good.
  exec("INSERT INTO todo_snoozes(todo_key,domain,signature,until,created_at) VALUES('update_available','system',"
       "'2.1.0','soon','2026-12-31T00:00:00Z')");
  EXPECT_EQ(keys(system_only()), std::vector<std::string>{"update_available"});
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_snoozes"), "0");
}

// Covers the refusals first, then a real restore. A refused restore leaves the audit table empty.
TEST_F(TodoList, RestoringASnooze) {
  update_ = R"({"ok":true,"available":true,"latest":"2.1.0"})";
  auto none = todos::unsnooze_todo(conn_, system_only(), "update_available");
  EXPECT_EQ(none.msg, "這個項目目前沒有暫緩");
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit"), "0");
  ASSERT_TRUE(todos::snooze_todo(conn_, system_only(), "update_available", "1", "").ok);
  EXPECT_TRUE(keys(system_only()).empty());
  // Tried while a snooze is stored, so the refusal comes from the scope and not from a missing
  // row. The restore that follows succeeds, which shows the refusal left the snooze in place.
  EXPECT_EQ(todos::unsnooze_todo(conn_, access_only(), "update_available").msg, "此帳號沒有這個領域的權限");
  auto back = todos::unsnooze_todo(conn_, system_only(), "update_available");
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.msg, "已恢復提醒");
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='todo_unsnooze'"), "update_available ok");
  EXPECT_EQ(keys(system_only()), std::vector<std::string>{"update_available"});
}

TEST_F(TodoList, AttendanceItemsCannotBeDismissed) {
  // Three different accounts are rejected from one address on the same day, which raises a single
  // item whose key joins that day and the address.
  exec("INSERT INTO app_settings(key,value) VALUES('attendance_mobile_punch_mode','ip');"
       "INSERT INTO auth_audit(actor_id,action,target,outcome,created_at) VALUES"
       "(11,'self_mobile_ip_rejected','61.220.1.10','x','2027-01-01 00:00:00'),"
       "(12,'self_mobile_ip_rejected','61.220.1.10','x','2027-01-01 00:00:00'),"
       "(13,'self_mobile_ip_rejected','61.220.1.10','x','2027-01-01 00:00:00')");
  TodoScope clerk;
  clerk.attendance = true;
  const std::string key = "attendance_ip_rejected:2027-01-01:61.220.1.10";
  // Proves that the item exists for this scope. The refusal of the dismissal uses the same words
  // as for a missing item, so without this check the test could pass for the wrong reason.
  ASSERT_TRUE(collected(clerk, key));
  EXPECT_EQ(todos::dismiss_todo(conn_, clerk, key).msg, "找不到這個警告，可能已解除或沒有權限");
  EXPECT_EQ(todos::snooze_todo(conn_, clerk, key, "1", "").msg, "此項目與安全相關，不能暫緩，請直接處理");
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_dismissals"), "0");
}

}  // namespace
}  // namespace veko::test
