/*
 * Writes one decision to the approval history, then closes the request's steps if the request has
 * ended. The outcome is taken from the request row and not from the decision, so the caller must
 * update that row's status first.
 */
#include "db/request_approvals.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/text_units.h"
#include "db/request_caches.h"
#include "db/request_steps.h"
#include "db/request_workflows.h"

namespace veko::db {

Result<void> record_request_approval(Connection& conn, std::string_view kind, std::int64_t request_id,
                                     std::int64_t stage, std::string_view decision, std::int64_t actor_id,
                                     bool by_staff, std::string_view note) {
  VEKO_TRY_ASSIGN(auto table, request_table(kind));
  const std::string trimmed(trim_space(note));
  VEKO_TRY(conn.execute("INSERT INTO attendance_request_approvals(kind,request_id,stage,decision,actor_id,by_staff,"
                        "note) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                        kind, request_id, stage, decision, actor_id, by_staff, trimmed));
  // An approval that leaves the request pending closes no steps, and neither does a missing row.
  // The table name cannot be a bound parameter; it comes from request_table, which rejects unknown
  // kinds.
  VEKO_TRY_ASSIGN(auto status,
                  conn.query_optional<std::string>(fmt::format("SELECT status FROM {} WHERE id=?1", table), request_id));
  if (status && *status != "pending")
    VEKO_TRY(close_request_steps(conn, kind, request_id, *status, actor_id, trimmed, by_staff));
  invalidate_db_caches(connection_path(conn));
  return {};
}

}  // namespace veko::db
