// Reading the approval steps of one request: the active step, the whole trail,
// the trail as JSON for lists and reports, and the display names of accounts.
// Thread-safety: plain functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct RequestStep {
  std::int64_t step_no = 0;
  std::string step_name, approver_kind;
  std::optional<std::int64_t> approver_ref, assignee_account_id;
  bool assigns_delegate = false;
  std::optional<std::int64_t> final_if_minutes_le, fallback_account_id;
  std::string status;
  std::optional<std::int64_t> acted_by;
  std::string note;
  std::optional<std::string> activated_at, acted_at;
  bool operator==(const RequestStep&) const = default;
};

// The step columns step_no, step_name, approver_kind, approver_ref,
// assignee_account_id, assigns_delegate, final_if_minutes_le,
// fallback_account_id, status, acted_by, note, activated_at, acted_at, read
// from column `first` on.
inline constexpr std::string_view kRequestStepColumns =
    "step_no,step_name,approver_kind,approver_ref,assignee_account_id,assigns_delegate,final_if_minutes_le,"
    "fallback_account_id,status,acted_by,note,activated_at,acted_at";
RequestStep step_from_row(const Statement& row, int first = 0);

// The active step with the lowest number, or none.
Result<std::optional<RequestStep>> active_request_step(Connection& conn, std::string_view kind,
                                                       std::int64_t request_id);
// Every step by step number; empty for a request filed before the steps.
Result<std::vector<RequestStep>> request_steps(Connection& conn, std::string_view kind, std::int64_t request_id);
// The steps as a JSON array text, each object with its keys in byte order and
// "actor" the display name of whoever acted.
Result<std::string> request_steps_json(Connection& conn, std::string_view kind, std::int64_t request_id);

// For each id in the order given: the linked person's name when not empty,
// else the username; ids without an account give nothing.
Result<std::vector<std::string>> account_display_name(Connection& conn, const std::vector<std::int64_t>& ids);

}  // namespace veko::db
