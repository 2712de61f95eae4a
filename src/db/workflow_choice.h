// Which configured workflow a person's request of a kind follows: matched by
// department chain, position and leave type, the most specific winning, with
// the system workflow of the kind as the fallback.
// Thread-safety: plain reads on the caller's connection (the fallback may
// create the system workflows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/request_workflows.h"
#include "db/sqlite.h"

namespace veko::db {

// The pieces between commas that read as signed decimal integers, in order.
std::vector<std::int64_t> parse_id_list(std::string_view text);

// The name of the position, empty when there is none.
Result<std::string> position_name(Connection& conn, std::int64_t position_id);

Result<WorkflowRef> choose_workflow(Connection& conn, std::string_view kind, std::int64_t user_no,
                                    std::string_view leave_type);

}  // namespace veko::db
