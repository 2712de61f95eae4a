// The link between a position number and the person who holds it now.
// Thread-safety: plain reads over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

// The id of the person_identity row of that user number that is not retired.
Result<std::optional<std::int64_t>> person_id_for_user_no(db::Connection& conn, std::int64_t user_no);

}  // namespace veko
