// The account's list: the collected items less the dismissed ones, with the
// snoozed ones set apart, and the three changes a user makes to an item
// (dismiss, snooze, restore). A dismissal holds while the item's stored text
// stays the same, a snooze while its signature does; the list deletes the rows
// that no longer hold. Items of the attendance, team and self domains are never
// dismissed or snoozed.
// Thread-safety: works on the given connection; the changes write in an
// immediate transaction of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "todos/todo_item.h"

namespace veko::todos {

struct TodoList {
  std::vector<TodoItem> active;
  std::vector<nlohmann::json> snoozed;  // {"account","created_at","reason","todo","until"}
};

// `complete`: no builder failed, so a row whose item is missing is stale.
Result<TodoList> build_todo_list(db::Connection& conn, bool access, bool system, std::vector<TodoItem> items,
                                 bool complete, const NaiveDateTime& now_utc, bool want_snoozed);

// What a change answers: {"ok":…,"msg":…}.
struct TodoAnswer {
  bool ok = false;
  std::string msg;
};

// Requires: a connection of its own (outside any transaction).
TodoAnswer dismiss_todo(db::Connection& conn, const TodoScope& scope, std::string_view key);
TodoAnswer snooze_todo(db::Connection& conn, const TodoScope& scope, std::string_view key, std::string_view days,
                       std::string_view reason);
TodoAnswer unsnooze_todo(db::Connection& conn, const TodoScope& scope, std::string_view key);

}  // namespace veko::todos
