// The to-do items of one account, computed afresh from live data: the access
// items, the system items, the attendance items and the punch export item,
// sorted by state, kind and subject. A failed input only adds a failure text
// and leaves out the items that need it; the list then counts as incomplete.
// Thread-safety: works on the given connection only.
#pragma once

#include <string>
#include <vector>

#include "db/sqlite.h"
#include "todos/inputs.h"
#include "todos/todo_item.h"

namespace veko::todos {

struct CollectedTodos {
  std::vector<TodoItem> items;
  std::vector<std::string> failures;
};

CollectedTodos collect_todos(db::Connection& conn, const TodoScope& scope);

// The context of one collection: today, the attendance day and now from the clock.
TodoContext make_todo_context(db::Connection& conn, const TodoScope& scope);

// The system items (update, backups, cloud) and the punch export item.
void add_system_todos(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures);
void add_punch_export_todo(TodoContext& ctx, std::vector<TodoItem>& items);

// "action" first, then "progress", then the rest; by kind, then subject; stable.
void sort_todos(std::vector<TodoItem>& items);

}  // namespace veko::todos
