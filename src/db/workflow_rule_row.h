// Approval workflows as rows: the enabled custom workflows of a kind as the
// matching rules that choose_workflow reads, every workflow as the editor
// shows it, and the editor's reference lists (departments, positions,
// accounts, staff people) as JSON objects. One shape for the choice, the
// editor and the simulation.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct WorkflowRule {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::int64_t> department_id;
  std::string position_ids;  // comma-separated position ids, empty = any
  std::string leave_types;   // comma-separated leave type codes, empty = any
  std::int64_t sort_order = 0;

  // The items that read as integers, trimmed.
  std::vector<std::int64_t> positions() const;
  // The trimmed, non-empty codes.
  std::vector<std::string> leave_type_codes() const;
};

struct WorkflowRow {
  std::int64_t id = 0;
  std::string name, request_kind;
  std::optional<std::int64_t> department_id;
  std::string position_ids, leave_types;
  bool enabled = true;
  std::int64_t sort_order = 0;
  bool is_system = false;
};

// Columns id, name, department_id, position_ids, leave_types, sort_order.
Result<WorkflowRule> workflow_rule_row(const Statement& row);
// The enabled custom workflows of a kind, in row order.
Result<std::vector<WorkflowRule>> enabled_workflow_rules(Connection& conn, std::string_view kind);

// Columns id, name, request_kind, department_id, position_ids, leave_types,
// enabled, sort_order, is_system.
Result<WorkflowRow> workflow_row(const Statement& row);
// Every workflow, system ones last, by kind, sort order and id.
Result<std::vector<WorkflowRow>> workflow_rows(Connection& conn);

// {"active","id","manager","name","parent_id"} from id, name, parent_id,
// active, manager name.
Result<nlohmann::json> department_list_row(const Statement& row);
// {"active","id","name"} from id, name, active.
Result<nlohmann::json> position_list_row(const Statement& row);
// {"id","name"} from id, name.
Result<nlohmann::json> account_list_row(const Statement& row);
// {"emp_id","name","user_no"} from user_no, name, emp_id.
Result<nlohmann::json> staff_person_row(const Statement& row);

// The editor's lists, each a JSON array in the editor's order.
Result<nlohmann::json> department_list(Connection& conn);
Result<nlohmann::json> position_list(Connection& conn);
Result<nlohmann::json> account_list(Connection& conn);
Result<nlohmann::json> staff_people(Connection& conn);

// Staff people in employment (active or leave_pending), by user number:
// user_no, name ('' when missing), emp_id ('' when missing).
inline constexpr std::string_view kStaffPeopleSql =
    "SELECT user_no,COALESCE(name,''),COALESCE(emp_id,'') FROM users WHERE employment_status IN "
    "('active','leave_pending') AND person_kind='staff' ORDER BY user_no";

}  // namespace veko::db
