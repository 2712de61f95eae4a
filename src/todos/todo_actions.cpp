// Dismissing, snoozing and restoring one item of the caller's list.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "auth/audit.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "todos/collect.h"
#include "todos/json_read.h"
#include "todos/todo_list.h"

namespace veko::todos {

namespace {

TodoAnswer refused(std::string msg) { return {false, std::move(msg)}; }

TodoAnswer write_failed(const Error& e) { return refused(fmt::format("待辦設定未儲存：{}", e.message)); }

// Collects the caller's list afresh, so dismissing and snoozing act on the item's present domain,
// signature and flags. An item that has gone and one the scope does not cover look the same here:
// both give nullopt.
std::optional<TodoItem> find_item(db::Connection& conn, const TodoScope& scope, std::string_view key) {
  CollectedTodos collected = collect_todos(conn, scope);
  auto it = std::find_if(collected.items.begin(), collected.items.end(),
                         [&](const TodoItem& i) { return i.key == key; });
  if (it == collected.items.end()) return std::nullopt;
  return std::move(*it);
}

// The whole trimmed text must be one number: " 7 " gives 7, while "", "7d", "+7" and a value
// beyond 64 bits give nullopt. "-1" passes here and is left to the caller's check.
std::optional<std::int64_t> whole_number(std::string_view text) {
  text = trim_space(text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Runs `change` and its audit row in one immediate transaction.
template <class F>
Result<void> in_transaction(db::Connection& conn, F&& change) {
  // An error from `change`, which includes a failed audit row, returns before the commit, so no
  // change is committed without its audit entry.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(change());
  return tx.commit();
}

}  // namespace

TodoAnswer dismiss_todo(db::Connection& conn, const TodoScope& scope, std::string_view key) {
  auto item = find_item(conn, scope, key);
  if (!item || (item->domain != "roveva" && item->domain != "system"))
    return refused("找不到這個警告，可能已解除或沒有權限");
  auto done = in_transaction(conn, [&]() -> Result<void> {
    // The signature column gets the whole serialized item, not `item->signature`, because
    // build_todo_list compares that full text. A changed title alone therefore ends the dismissal.
    VEKO_TRY(conn.execute("INSERT OR REPLACE INTO todo_dismissals(todo_key,domain,signature,account_id,created_at) "
                          "VALUES(?1,?2,?3,?4,datetime('now'))",
                          item->key, item->domain, serialize_todo_item(*item), scope.account_id));
    return auth::write_audit(conn, scope.account_id, "todo_dismiss", item->key, "warning_only");
  });
  if (!done) return write_failed(done.error());
  return {true, "已刪除警告；工作紀錄保留，狀況改變時會重新提醒"};
}

TodoAnswer snooze_todo(db::Connection& conn, const TodoScope& scope, std::string_view key, std::string_view days_text,
                       std::string_view reason_text) {
  auto days = whole_number(days_text);
  if (!days) return refused("請選擇暫緩天數");
  auto item = find_item(conn, scope, key);
  if (!item) return refused("找不到這個待辦，可能已經處理完成，或此帳號沒有這個領域的權限");
  if (!item->snoozable) return refused("此項目與安全相關，不能暫緩，請直接處理");
  // A system item may rest for 1 day, except the two keys named here, which get 30 like the other
  // domains.
  const bool short_only =
      item->domain == "system" && item->key != "backup_no_secondary" && item->key != "cloud_backup_paused";
  const std::int64_t longest = short_only ? 1 : 30;
  // The fixed choices are tested before the item's own limit: 5 gets this general message, while 7
  // on a one-day item gets the next one, naming 1 as the limit.
  if (*days != 1 && *days != 7 && *days != 30) return refused("暫緩天數只能選 1、7 或 30 天");
  if (*days > longest) return refused(fmt::format("此項目最多只能暫緩 {} 天", longest));
  const std::string reason = utf8_prefix(trim_space(reason_text), 200);
  auto now = now_utc();
  if (!now) return write_failed(now.error());
  // The end is counted in seconds from the same clock reading that is stored as created_at: 7 days
  // add 604800.
  auto until = datetime_plus(now->utc, TimeDelta{*days * 86400, 0});
  if (!until) return write_failed(until.error());
  auto done = in_transaction(conn, [&]() -> Result<void> {
    // A snooze keeps only the short signature, so it outlasts changes in wording that would end a
    // dismissal.
    VEKO_TRY(conn.execute("INSERT OR REPLACE INTO todo_snoozes(todo_key,domain,signature,until,reason,account_id,"
                          "created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                          item->key, item->domain, item->signature, utc_text(*until), reason, scope.account_id,
                          utc_text(now->utc)));
    return auth::write_audit(conn, scope.account_id, "todo_snooze", item->key,
                             fmt::format("days={};reason={}", *days, reason));
  });
  if (!done) return write_failed(done.error());
  return {true, fmt::format("已暫緩 {} 天；狀況改變或解決後會自動恢復提醒", *days)};
}

// Works from the stored row and not the collected list, so a snooze can be lifted even while its
// item is not being collected. The permission check therefore uses the row's domain.
TodoAnswer unsnooze_todo(db::Connection& conn, const TodoScope& scope, std::string_view key) {
  auto domain = conn.query_optional<std::string>("SELECT domain FROM todo_snoozes WHERE todo_key=?1", key);
  // Two layers: the outer result is a failed query, the inner optional a key without a row.
  if (!domain) return write_failed(domain.error());
  if (!*domain) return refused("這個項目目前沒有暫緩");
  const std::string& d = **domain;
  if (!((scope.access && d == "roveva") || (scope.system && d == "system")))
    return refused("此帳號沒有這個領域的權限");
  auto done = in_transaction(conn, [&]() -> Result<void> {
    VEKO_TRY(conn.execute("DELETE FROM todo_snoozes WHERE todo_key=?1", key));
    return auth::write_audit(conn, scope.account_id, "todo_unsnooze", key, "ok");
  });
  if (!done) return write_failed(done.error());
  return {true, "已恢復提醒"};
}

}  // namespace veko::todos
