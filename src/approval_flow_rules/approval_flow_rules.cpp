/*
 * Chains the making, checking and advancing of a request's steps; the order matters, because the
 * check and the advance read the steps that the first call creates.
 */
#include "approval_flow_rules/approval_flow_rules.h"

#include "db/request_caches.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"

namespace veko::approval {

Result<void> start_request_approval(db::Connection& conn, std::string_view kind, std::int64_t request_id) {
  VEKO_TRY(db::create_request_steps(conn, kind, request_id));
  VEKO_TRY(validate_request_flow(conn, kind, request_id));
  VEKO_TRY(advance_request_steps(conn, kind, request_id));
  db::invalidate_db_caches(db::connection_path(conn));
  return {};
}

}  // namespace veko::approval
