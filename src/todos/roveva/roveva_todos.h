// The access items of the to-do list: controllers offline, stale, without a door
// group or with a drifting clock, person data not yet written, duplicate or
// missing PINs, 701 import leftovers, event-queue holds, unsaved events and the
// apply and fingerprint jobs that need a look. All of the domain "roveva".
// Thread-safety: works on the context's connection only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "todos/inputs.h"
#include "todos/todo_item.h"

namespace veko::todos {

void collect_roveva_todos(bool access, TodoContext& ctx, std::vector<TodoItem>& items,
                          std::vector<std::string>& failures);

// "online", "offline", "unknown" or "stale".
std::string device_link_state(const NaiveDateTime& now, bool monitor_stale, const nlohmann::json& controller);
bool recent_probe(const nlohmann::json& controller, const NaiveDateTime& now);
bool link_taken_by_other_software(std::string_view text);

}  // namespace veko::todos
