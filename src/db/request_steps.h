// Closing the approval steps of a request that has ended: the active step takes
// the decision, every other open step is cancelled with a note saying why.
// Thread-safety: runs inside the caller's transaction on its connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// `decision` "approved" or "rejected"; any other text (callers use "withdrawn")
// closes the active step as cancelled. With `by_staff`, a step that was not an
// attendance-staff step records that staff decided it directly.
Result<void> close_request_steps(Connection& conn, std::string_view kind, std::int64_t request_id,
                                 std::string_view decision, std::int64_t actor_id, std::string_view note,
                                 bool by_staff);

}  // namespace veko::db
