#include "auth/audit.h"

namespace veko::auth {

Result<void> write_audit(db::Connection& conn, std::optional<std::int64_t> actor, std::string_view action,
                         std::string_view target, std::string_view outcome) {
  VEKO_TRY(conn.execute("INSERT INTO auth_audit(actor_id,action,target,outcome) VALUES(?1,?2,?3,?4)", actor,
                        action, target, outcome));
  return {};
}

}  // namespace veko::auth
