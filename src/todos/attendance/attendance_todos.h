// The attendance items of the to-do list: the manager's team requests and day
// checks, the person's own waiting requests, stuck requests and pending requests
// for attendance staff, and mobile punches refused by the network rules. None of
// them can be dismissed or snoozed. Writes nothing.
// Thread-safety: works on the context's connection only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "todos/inputs.h"
#include "todos/todo_item.h"

namespace veko::todos {

void collect_attendance_todos(TodoContext& ctx, std::vector<TodoItem>& items, std::vector<std::string>& failures);

std::string request_kind_label(std::string_view kind);
// The first element after `from` whose `status` is "pending"; none when there is none.
const nlohmann::json* next_pending_row(const std::vector<nlohmann::json>& rows, std::size_t& from);

}  // namespace veko::todos
