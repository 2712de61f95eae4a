// Moving a request through its own steps: automatic skips and hand-overs,
// one approver's decision on the active step, the deputy named at a step, the
// layered decision that ends a short leave early, and the final decision by
// the review function of the kind.
// Thread-safety: opens no transaction; every caller runs these inside one
// immediate transaction and relies on the guarded updates for races.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::approval {

struct DeputyChoice {
  std::int64_t user_no = 0;
  std::string note;
};

// One update of a step row; the assignee only when given; acted_at when skipped.
Result<void> set_step_status(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                             std::int64_t step_no, std::string_view status, std::string_view note,
                             std::optional<std::int64_t> assignee);

// The kind's review function, then the approval history (which closes the steps).
Result<void> finish_request(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                            std::string_view decision, std::int64_t actor_id, std::string_view note,
                            std::int64_t step_no);

// `account` is tested against the step's approvers and written to acted_by;
// `actor_id` goes to the history and the request's reviewer. With
// `self_approval_allowed` (an account holding "system") the applicant's own
// accounts may decide. False when the request was finished by this decision.
Result<bool> approve_request_step(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                  std::int64_t account, std::int64_t actor_id, std::string_view decision,
                                  std::string_view note, const std::optional<DeputyChoice>& deputy,
                                  std::optional<std::int64_t> expected_step, bool self_approval_allowed = false);

Result<bool> approve_active_step(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                 std::int64_t account, std::int64_t actor_id, std::string_view note,
                                 const std::optional<DeputyChoice>& deputy);

// A staff approval taken as an intermediate staff step; none when the route
// must decide directly. `self_approval_allowed` as for approve_request_step.
Result<std::optional<bool>> review_request(db::Connection& conn, std::string_view kind, std::int64_t request_id,
                                           std::int64_t account, std::int64_t actor_id, std::string_view decision,
                                           std::string_view note, bool self_approval_allowed = false);

}  // namespace veko::approval
