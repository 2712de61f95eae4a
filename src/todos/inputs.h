// The named inputs of the to-do builders: each fetches one JSON value (from a
// neighbouring module's answer or from a query of its own) or a failure text,
// and accept_input turns failures into the list's failure texts.
// Thread-safety: works on the context's connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "db/sqlite.h"
#include "todos/todo_item.h"

namespace veko::todos {

struct TodoContext {
  std::string today;           // local date YYYY-MM-DD
  std::string attendance_day;  // today before the day cut-off is the day before
  NaiveDateTime now;           // UTC
  db::Connection* conn = nullptr;
  TodoScope scope;
};

enum class InputKind {
  people_sync, duplicate_pins, people_tidy_up, pending_clears, ingestion, device_status, apply_jobs,
  fingerprint_jobs, backup, update, punch_export, network_rejections, approval_queue, attendance_review,
  own_requests, stuck_requests, request_list
};

struct TodoInput {
  TodoInput(InputKind k) : kind(k) {}  // NOLINT: an input is named by its kind
  InputKind kind;
  std::int64_t page = 1;
  std::string date, request_kind;
};

// The value, or the failure text of the input.
using InputResult = std::expected<nlohmann::json, std::string>;

InputResult load_todo_inputs(TodoContext& ctx, const TodoInput& input);

// The value unless it failed or answers "ok":false; those add "{label}：{message}".
std::optional<nlohmann::json> accept_input(std::vector<std::string>& failures, std::string_view label,
                                           InputResult result);

// Own queries, also used by the benchmark on their own.
InputResult apply_jobs_input(db::Connection& conn);
InputResult network_rejections_input(db::Connection& conn, std::string_view date);
InputResult own_requests_input(db::Connection& conn, const TodoScope& scope);

}  // namespace veko::todos
