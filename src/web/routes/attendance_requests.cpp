/*
 * Looks up the method and path of a request in a constant table and runs the arm it finds. The
 * attendance dispatcher calls it last, once its route groups and its own table have given no
 * answer. The arms come from the requests namespace and read what they need from the ApiRequest,
 * so nothing is shared between calls here.
 */
#include "web/routes/attendance_requests.h"

#include "web/routes/attendance_requests_routes.h"

namespace veko::web {
namespace {

// An arm returns a plain ApiResponse and not a RouteAnswer, so a matched route is always answered:
// an arm has to put a refusal into its response and cannot pass the request on.
struct RequestRoute {
  std::string_view method, path;
  ApiResponse (*arm)(const ApiRequest&);
};

using namespace requests;

// No pair of method and path occurs twice and the comparison is exact, so the order of the entries
// does not affect the result. A new arm needs its entry here to be reached through this lookup.
constexpr RequestRoute kRoutes[] = {
    {"POST", "/api/attendance/leave/create", leave_create},
    {"GET", "/api/attendance/leave/preview", leave_preview},
    {"POST", "/api/attendance/leave/withdraw", leave_withdraw},
    {"POST", "/api/attendance/leave/review", leave_review},
    {"GET", "/api/attendance/leaves", leave_list},
    {"POST", "/api/attendance/leave/cancel", leave_cancel},
    {"POST", "/api/attendance/leave/cancel/withdraw", leave_cancel_withdraw},
    {"POST", "/api/attendance/leave/cancel/review", leave_cancel_review},
    {"POST", "/api/attendance/outing/review", outing_review},
    {"POST", "/api/attendance/ot-exempt/review", ot_exempt_review},
    {"POST", "/api/attendance/ot-exempt/cancel", ot_exempt_cancel},
    {"GET", "/api/attendance/outings", outing_list},
    {"GET", "/api/attendance/ot-exempt", ot_exempt_list},
    {"POST", "/api/attendance/correction/create", correction_create},
    {"POST", "/api/attendance/correction/review", correction_review},
    {"GET", "/api/attendance/corrections", correction_list},
    {"POST", "/api/attendance/overtime/create", overtime_create},
    {"POST", "/api/attendance/overtime/review", overtime_review},
    {"GET", "/api/attendance/overtime", overtime_list},
    {"POST", "/api/attendance/overtime/import/preview", overtime_import_preview},
    {"POST", "/api/attendance/overtime/import/apply", overtime_import_apply},
    {"POST", "/api/attendance/overtime/import/revoke", overtime_import_revoke},
    {"GET", "/api/attendance/overtime/import/batches", overtime_import_batches},
    {"POST", "/api/attendance/manager/review", manager_review},
    {"POST", "/api/attendance/manager/review/batch", manager_review_batch},
    {"GET", "/api/attendance/delegate-candidates", delegate_candidates},
    {"GET", "/api/attendance/manager/queue", manager_queue},
    {"GET", "/api/attendance/requests/inbox", request_inbox},
    {"GET", "/api/attendance/self/requests", self_requests},
    {"POST", "/api/attendance/workflows", workflows_save},
    {"GET", "/api/attendance/workflows/simulate", workflows_simulate},
    {"GET", "/api/attendance/requests/steps", request_steps},
    {"POST", "/api/attendance/steps/reassign", steps_reassign},
};

}  // namespace

// Both parts must match. POST /api/attendance/workflows runs workflows_save, but a GET of the same
// path finds no entry and comes back empty, which lets the dispatcher report it as not handled.
RouteAnswer attendance_request_api(const ApiRequest& request) {
  for (const RequestRoute& r : kRoutes)
    if (r.method == request.method && r.path == request.path) return r.arm(request);
  return std::nullopt;
}

}  // namespace veko::web
