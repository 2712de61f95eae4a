/*
 * Passes an audit entry unchanged to the database layer's insert and returns its result, so a
 * failed insert reaches the caller.
 */
#include "auth/audit.h"

#include "db/auth_services.h"

namespace veko::auth {

Result<void> write_audit(db::Connection& conn, std::optional<std::int64_t> actor,
                         std::string_view action, std::string_view target,
                         std::string_view outcome) {
  return db::insert_audit_row(conn, actor, action, target, outcome);
}

}  // namespace veko::auth
