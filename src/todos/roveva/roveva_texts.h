// Texts and job items of the access to-dos, kept apart from the controller steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "todos/todo_item.h"

namespace veko::todos {

// The reason of an event-queue hold; an unknown code shows as itself.
std::string hold_reason_text(std::string_view code);
// The reason of a "device_{state}:{key}" item.
std::string link_reason(const nlohmann::json& controller, std::string_view state, bool taken, bool recent_probe);

// "job:{}" and "fingerprint_job:{}" items of the counted job listings.
void add_job_items(const nlohmann::json& apply_jobs, std::vector<TodoItem>& items);
void add_fingerprint_job_items(const nlohmann::json& fingerprint_jobs, std::vector<TodoItem>& items);

}  // namespace veko::todos
