// The arms of the attendance request routes, one function per route.
// Thread-safety: each arm works on its own connection.
#pragma once

#include "web/routes/api.h"

namespace veko::web::requests {

// Declares the handlers behind the attendance request routes: leave, outings, exemptions,
// corrections, overtime, approval queues and workflows. They share one signature, so session,
// query, body and database path all arrive inside the request, and a refusal comes back as an
// ordinary ApiResponse.
ApiResponse leave_create(const ApiRequest& r);
ApiResponse leave_preview(const ApiRequest& r);
ApiResponse leave_withdraw(const ApiRequest& r);
// The five staff reviews, from leave_review to overtime_review, all call the same staff_review, so
// a change there reaches each of them.
ApiResponse leave_review(const ApiRequest& r);
ApiResponse leave_list(const ApiRequest& r);

ApiResponse leave_cancel(const ApiRequest& r);
ApiResponse leave_cancel_withdraw(const ApiRequest& r);
ApiResponse leave_cancel_review(const ApiRequest& r);

ApiResponse outing_review(const ApiRequest& r);
ApiResponse ot_exempt_review(const ApiRequest& r);
ApiResponse ot_exempt_cancel(const ApiRequest& r);
ApiResponse outing_list(const ApiRequest& r);
ApiResponse ot_exempt_list(const ApiRequest& r);

ApiResponse correction_create(const ApiRequest& r);
ApiResponse correction_review(const ApiRequest& r);
ApiResponse correction_list(const ApiRequest& r);
ApiResponse overtime_create(const ApiRequest& r);
ApiResponse overtime_review(const ApiRequest& r);
ApiResponse overtime_list(const ApiRequest& r);
// The four import arms each check for the attendance permission themselves before any database
// work.
ApiResponse overtime_import_preview(const ApiRequest& r);
ApiResponse overtime_import_apply(const ApiRequest& r);
ApiResponse overtime_import_revoke(const ApiRequest& r);
ApiResponse overtime_import_batches(const ApiRequest& r);

ApiResponse manager_review(const ApiRequest& r);
ApiResponse manager_review_batch(const ApiRequest& r);
ApiResponse delegate_candidates(const ApiRequest& r);
ApiResponse manager_queue(const ApiRequest& r);
ApiResponse request_inbox(const ApiRequest& r);
ApiResponse self_requests(const ApiRequest& r);

ApiResponse workflows_save(const ApiRequest& r);
ApiResponse workflows_simulate(const ApiRequest& r);
ApiResponse request_steps(const ApiRequest& r);
ApiResponse steps_reassign(const ApiRequest& r);

}  // namespace veko::web::requests
