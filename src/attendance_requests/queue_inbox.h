// The one line a request list shows for a pending request: at which step it
// waits and who may act on it.
// Thread-safety: reads on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/request_workflows_steps.h"
#include "db/sqlite.h"

namespace veko::requests {

// None when the request or its active step is missing.
Result<std::optional<std::string>> pending_step_label(db::Connection& conn, std::string_view kind,
                                                      std::int64_t request_id);

// `effective_kind` as the resolution gives it ("staff" where a manager step
// fell back); `names` are the approvers other than the applicant.
std::string step_status_label(std::string_view effective_kind, const db::RequestStep& step,
                              const std::vector<std::string>& names, std::size_t step_count);

}  // namespace veko::requests
