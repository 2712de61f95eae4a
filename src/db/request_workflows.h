// Approval workflows and the per-request copy of their steps: the request
// kinds and their tables, the system workflow of each kind, the workflow a
// request follows, the step rows of a pending request that has none yet and
// the activation of the next step.
// Thread-safety: plain functions inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct RequestKind {
  std::string_view kind;
  std::string_view table;
  std::string_view label;
};

// leave, overtime, correction, outing, ot_exempt, in that order.
std::span<const RequestKind> workflow_request_kinds();
const RequestKind* find_request_kind(std::string_view kind);
// The table of any of the six kinds ("leave_cancel" too); else "申請類型無效".
Result<std::string_view> request_table(std::string_view kind);

struct WorkflowStep {
  std::int64_t step_no = 0;
  std::string step_name;
  std::string approver_kind;
  std::optional<std::int64_t> approver_ref;
  bool assigns_delegate = false;
  std::optional<std::int64_t> final_if_minutes_le;
  std::optional<std::int64_t> fallback_account_id;
};

struct WorkflowRef {
  std::int64_t id = 0;
  std::string name;
};

// 1, or 2 when the setting approval_levels holds "2".
Result<int> approval_levels_setting(Connection& conn);
// Working days after which an active step is overdue: the setting
// approval_overdue_days when it is a whole number 1..30, else 2.
Result<int> approval_overdue_days_setting(Connection& conn);

// Creates or refreshes the system workflow of every kind unless marked custom.
Result<void> ensure_system_workflows(Connection& conn);
Result<WorkflowRef> system_workflow(Connection& conn, std::string_view kind);
Result<std::vector<WorkflowStep>> load_workflow_steps(Connection& conn, std::int64_t workflow_id);

// The workflow that the request (kind, id) follows: choose_workflow for its
// applicant and leave type, the system workflow when the request is missing.
Result<WorkflowRef> workflow_for_request(Connection& conn, std::string_view kind, std::int64_t request_id);

// Copies the workflow into attendance_request_steps for a pending request
// without steps; false when there was nothing to do.
Result<bool> create_request_steps(Connection& conn, std::string_view kind, std::int64_t request_id);

// Makes the lowest waiting step after `after` active and, for a workflow kind,
// moves the pending request's stage to it; none when no step waits.
Result<std::optional<std::int64_t>> activate_next_step(Connection& conn, std::string_view kind,
                                                       std::int64_t request_id, std::int64_t after);

}  // namespace veko::db
