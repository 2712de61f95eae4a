// A person's current department and job position, kept on the person identity
// (not the controller position) with one history row per change.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::people {

// Writes into the caller's transaction when one is open, else in its own.
Result<void> save_hr_assignment(db::Connection& conn, std::int64_t user_no,
                                std::optional<std::int64_t> department_id,
                                std::optional<std::int64_t> position_id,
                                std::string_view effective_from, std::string_view actor);

}  // namespace veko::people

namespace veko::people {

// A department's new parent must exist and not be the department or below it.
Result<void> check_department_parent(db::Connection& conn,
                                     std::optional<std::int64_t> department_id,
                                     std::optional<std::int64_t> parent_id);

}  // namespace veko::people
