/*
 * Builds the sorted to-do list for one scope on one database connection. collect_todos makes a
 * single context, and every collector appends to the same item vector, so a collector that finds
 * nothing simply adds nothing. The system and punch-export collectors turn JSON status documents
 * into items, starting from shared defaults and overriding them where an item differs. Sorting
 * comes last because collectors append in their own order. Backup loading is handed the failures
 * list, while an update or export status that cannot be loaded is skipped without a report.
 */
#include "todos/collect.h"

#include <fmt/format.h>

#include <algorithm>

#include "attendance_workbench/day_cutoff.h"
#include "clock/datetime_text.h"
#include "todos/attendance/attendance_todos.h"
#include "todos/json_read.h"
#include "todos/roveva/roveva_todos.h"

namespace veko::todos {

using nlohmann::json;

namespace {

// Defaults for the system items: they lead to the backup page and can be snoozed. A caller that
// needs another route or a fixed item must overwrite these afterwards.
TodoItem system_item(std::string key, std::string_view kind, std::string_view state) {
  TodoItem item = make_todo(std::move(key), kind, "system", state);
  item.route = "system/backup";
  item.snoozable = true;
  return item;
}

std::string or_text(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// Strict test: a missing member, a null, a non-object or a number such as 1 all count as false.
// The contains check must come first, since indexing a const json object with an absent key is
// undefined.
bool is_true(const json& v, std::string_view name) {
  return v.is_object() && v.contains(name) && v[name] == true;
}

void update_item(TodoContext& ctx, std::vector<TodoItem>& items) {
  auto update = load_todo_inputs(ctx, {InputKind::update});
  if (!update || !is_true(*update, "available")) return;
  const json& u = *update;
  TodoItem item = system_item("update_available", "update", "action");
  item.title = fmt::format("有新版 {} 可以安裝", json_text_member(u, "latest"));
  item.subject = fmt::format("目前是 {}", json_text_member(u, "current"));
  item.reason = json_text_member(u, "mode") == "auto"
                    ? fmt::format("會在每天 {} 起的時段自動安裝；也可以到「版本與更新」立即安裝。",
                                  json_text_member(u, "window"))
                    : "到「版本與更新」按「立即安裝」。升級前會自動備份。";
  item.meta = json_text_member(u, "notes");
  item.signature = json_text_member(u, "latest");
  item.route = "system/updates";
  items.push_back(std::move(item));
}

// The three checks are independent, so one status document can yield up to three items.
void backup_items(const json& b, std::vector<TodoItem>& items) {
  const std::string last_date = json_text_member(b, "last_date");
  if (json_text_member(b, "status") == "failed") {
    TodoItem item = system_item("backup_failed", "backup", "action");
    item.title = "每日自動備份失敗";
    item.subject = or_text(last_date, "最近一次排程");
    item.reason = or_text(json_text_member(b, "detail"), "請確認備份路徑、磁碟空間與目錄權限。");
    item.meta = fmt::format("備份位置 {}", or_text(json_text_member(b, "secondary_dir"), "尚未設定"));
    item.signature = last_date;
    items.push_back(std::move(item));
  }
  const std::int64_t attachments = json_integer_member(b, "attachments");
  const bool no_secondary = b.contains("secondary_dir") && b["secondary_dir"] == "";
  // An enabled cloud backup stands in for the second location only while there are no leave
  // attachments, because those are not uploaded. With the cloud enabled, 0 attachments give no
  // item but 3 attachments still do. A document without the secondary_dir member gives none
  // either.
  if (no_secondary && !(attachments <= 0 && is_true(b, "cloud_enabled"))) {
    TodoItem item = system_item("backup_no_secondary", "backup", "waiting");
    item.title = "建議設定第二份備份位置";
    item.subject = attachments > 0 ? fmt::format("{} 個請假附件只存在這台主機", attachments) : "目前只有本機備份";
    item.reason = attachments > 0
                      ? "請假附件不會上傳雲端備份，只靠第二份備份位置；主機硬碟壞掉就沒了。請設定隨身碟、另一顆硬碟或網路磁碟。"
                      : "電腦硬碟壞掉時本機備份會一起不見；可設定隨身碟、另一顆硬碟或網路磁碟，或開啟雲端備份。";
    item.meta = "每日備份照常進行";
    items.push_back(std::move(item));
  }
  if (json_text_member(b, "attachment_status") == "failed") {
    TodoItem item = system_item("attachment_backup_failed", "backup", "action");
    item.title = "請假附件備份失敗";
    item.subject = "附件檔沒有複製到備份位置";
    item.reason = or_text(json_text_member(b, "attachment_detail"), "請確認備份路徑與磁碟空間。");
    item.meta = "主資料庫備份不受影響";
    item.signature = last_date;
    items.push_back(std::move(item));
  }
}

void cloud_items(const json& b, std::vector<TodoItem>& items) {
  const std::int64_t fails = json_integer_member(b, "cloud_fails");
  // Two failed uploads in a row stay silent; the third raises the item.
  if (is_true(b, "cloud_enabled") && fails >= 3) {
    const std::string day = json_text_member(b, "cloud_day");
    TodoItem item = system_item("cloud_backup_failed", "backup", "action");
    item.title = "雲端備份上傳失敗";
    item.subject = fmt::format("已連續失敗 {} 次", fails);
    item.reason = or_text(json_text_member(b, "cloud_error"), "請確認這台電腦可以上網。");
    item.meta = day.empty() ? std::string("還沒有成功上傳過；本機備份不受影響")
                            : fmt::format("最後成功上傳的是 {} 的備份；本機備份不受影響", day);
    item.signature = day;
    items.push_back(std::move(item));
  }
  // Without a cloud member this is a null value, for which both is_true tests below are false.
  const json cloud = b.contains("cloud") ? b["cloud"] : json();
  if (is_true(cloud, "cloud_registered") && is_true(cloud, "restore_offer")) {
    TodoItem item = system_item("cloud_restore_offer", "backup", "action");
    item.title = "雲端有備份可還原";
    item.subject = fmt::format("雲端上有 {} 份備份，最新 {}", json_integer_member(cloud, "cloud_seen"),
                               json_text_member(cloud, "cloud_latest"));
    item.reason = "這台目前沒有人員也沒有卡機；若是重灌或換機，可一鍵還原雲端備份，或按「不用，從頭開始」。";
    item.meta = "還原前會先保護目前資料";
    item.route = "system/backup?focus=cloud";
    // Overrides the default from system_item, so this offer cannot be snoozed.
    item.snoozable = false;
    items.push_back(std::move(item));
  }
}

// Sort rank of a state, lowest first; anything other than action or progress, such as waiting,
// goes last.
int state_rank(const std::string& state) {
  if (state == "action") return 0;
  if (state == "progress") return 1;
  return 2;
}

}  // namespace

// Reads the clock once, so all collectors work with the same moment and day. If the attendance day
// cannot be determined, the local calendar date takes its place, so today must be set before it.
// The context keeps a pointer to the connection, which must outlive it.
TodoContext make_todo_context(db::Connection& conn, const TodoScope& scope) {
  TodoContext ctx;
  const DateTime now = now_utc().value_or(DateTime{});
  ctx.now = now.utc;
  ctx.today = write_date(local_date_of(now));
  auto day = attendance_workbench::attendance_day_now(conn);
  ctx.attendance_day = day ? *day : ctx.today;
  ctx.conn = &conn;
  ctx.scope = scope;
  return ctx;
}

// The update item is added before the backup status is loaded, so a failed load drops only the
// backup and cloud items.
void add_system_todos(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures) {
  update_item(ctx, items);
  auto backup = accept_input(failures, "自動備份", load_todo_inputs(ctx, {InputKind::backup}));
  if (!backup) return;
  backup_items(*backup, items);
  cloud_items(*backup, items);
}

void add_punch_export_todo(TodoContext& ctx, std::vector<TodoItem>& items) {
  auto status = load_todo_inputs(ctx, {InputKind::punch_export});
  if (!status || json_text_member(*status, "status") != "failed" || !is_true(*status, "enabled")) return;
  const json& s = *status;
  const TodoScope& scope = ctx.scope;
  // The first matching right decides the area: a scope with both system and access gets the item
  // under system, and one with neither gets it under attendance.
  TodoItem item = make_todo("punch_export_failed", "export", scope.system ? "system" : scope.access ? "roveva" : "attendance",
                            "action");
  item.title = "刷卡自動轉存失敗";
  item.subject = or_text(json_text_member(s, "dir"), "指定資料夾");
  item.reason = or_text(json_text_member(s, "detail"), "請確認轉存路徑、磁碟空間與目錄權限。");
  const std::string last_ok = json_text_member(s, "last_ok_at");
  item.meta = last_ok.empty() ? std::string("還沒有成功轉存過") : fmt::format("最後成功：{}", last_ok);
  // Includes the run time, so a later failed run with the same detail still gives a different
  // signature.
  item.signature = fmt::format("{};{}", json_text_member(s, "last_run_at"), json_text_member(s, "detail"));
  item.route = "log/export";
  item.snoozable = scope.system;
  items.push_back(std::move(item));
}

// Orders by state, then kind, then subject: an action item of kind backup precedes an action item
// of kind update, and both precede any waiting item. Full ties keep the order in which they were
// collected.
void sort_todos(std::vector<TodoItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const TodoItem& a, const TodoItem& b) {
    const int ra = state_rank(a.state), rb = state_rank(b.state);
    if (ra != rb) return ra < rb;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.subject < b.subject;
  });
}

CollectedTodos collect_todos(db::Connection& conn, const TodoScope& scope) {
  TodoContext ctx = make_todo_context(conn, scope);
  CollectedTodos out;
  // Called for every scope, with the access right passed along, unlike the system and export
  // collectors, which are skipped without theirs.
  collect_roveva_todos(scope.access, ctx, out.items, out.failures);
  if (scope.system) add_system_todos(ctx, out.items, out.failures);
  collect_attendance_todos(ctx, out.items, out.failures);
  if (scope.export_punches) add_punch_export_todo(ctx, out.items);
  sort_todos(out.items);
  return out;
}

}  // namespace veko::todos
