// Rehearsing a workflow: a sample request of one person is filed inside a
// transaction, the real step engine chooses, copies and checks its steps and
// approves it step by step with a real signer; what happened is read back and
// everything is rolled back. No push, webhook or export is queued.
// Thread-safety: runs on the caller's connection, which must not be inside a
// transaction; the transaction it opens is always rolled back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/request_context.h"
#include "db/sqlite.h"

namespace veko::approval_simulate {

struct SimulationInput {
  std::string kind;  // a workflow kind
  std::int64_t user_no = 0;
  std::string leave_type;  // leave only
  double days = 1;         // leave only
};

// {"blocked","delegate"?,"has_login","ok","result","steps","workflow",
// "workflow_id"}. With `delegate_at_filing` a leave names a sample deputy
// before its steps are checked.
Result<nlohmann::json> simulate_workflow(db::Connection& conn, const SimulationInput& input, bool delegate_at_filing);

struct SampleDelegate {
  std::int64_t user_no = 0;
  std::string name;
};

// Another employed staff person with an enabled account: signers of the
// request's steps last, the applicant's own department first, then by user
// number. `signer_accounts` holds every signer account of every step.
Result<std::optional<SampleDelegate>> pick_sample_delegate(db::Connection& conn, const db::RequestContext& request,
                                                           const std::vector<std::int64_t>& signer_accounts);

}  // namespace veko::approval_simulate
