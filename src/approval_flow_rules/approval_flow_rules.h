// The start of a request's approval at filing: copy the workflow into steps,
// check that every step can be signed, settle the first steps.
// Thread-safety: runs inside the caller's immediate transaction; never begins
// or commits one.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::approval {

// Nothing, or the text that tells which step nobody can sign.
Result<void> validate_request_flow(db::Connection& conn, std::string_view kind, std::int64_t request_id);

// Skips and hands over steps that no person must sign. True when the request
// waits at an active step for somebody to act; false when it has none or the
// flow ran out and the request was finished.
Result<bool> advance_request_steps(db::Connection& conn, std::string_view kind, std::int64_t request_id);

// Steps, flow check and first advance, then the attendance caches are dropped.
// The first error is returned for the filing to roll back.
Result<void> start_request_approval(db::Connection& conn, std::string_view kind, std::int64_t request_id);

}  // namespace veko::approval
