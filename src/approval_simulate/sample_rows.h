// The sample request rows of each workflow kind, all with the reason "模擬"
// and the date 2090-01-02.
#pragma once

#include <cstdint>

#include "approval_simulate/approval_simulate.h"

namespace veko::approval_simulate {

inline constexpr std::string_view kSampleDate = "2090-01-02";

// The new row's id. `filer` is the applicant's account or 0; `person_id` the
// applicant's active identity.
Result<std::int64_t> insert_sample_request(db::Connection& conn, const SimulationInput& input, std::int64_t filer,
                                           std::int64_t person_id);

}  // namespace veko::approval_simulate
