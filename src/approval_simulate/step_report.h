// The per-step account of a simulation run: who could sign, whether nobody
// can, which setting to fix and why a step was skipped or ended the request.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/request_context.h"
#include "db/sqlite.h"

namespace veko::approval_simulate {

// Signers remembered for the steps the run reached, by step number.
using ReachedSigners = std::map<std::int64_t, std::vector<std::int64_t>>;

Result<nlohmann::json> step_report(db::Connection& conn, const db::RequestContext& request,
                                   const ReachedSigners& reached, bool has_delegate);

}  // namespace veko::approval_simulate
