// The one writer of the audit log (table auth_audit): who did what, on what, and
// how it ended. It runs inside the caller's transaction when there is one.
// Thread-safety: works on the caller's connection only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::auth {

// `actor` is the account id (negative for support sessions), none for the system.
Result<void> write_audit(db::Connection& conn, std::optional<std::int64_t> actor,
                         std::string_view action, std::string_view target,
                         std::string_view outcome);

}  // namespace veko::auth
