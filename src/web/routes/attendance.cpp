/*
 * Finds the answer to a GET or POST under /api/attendance by asking in a fixed order and stopping
 * at the first answer. attendance_api tries the view, close and group routes, then scans kTable,
 * and last asks attendance_request_api. In the table only the retired schedule entries carry an
 * arm, so a match on another entry just ends the scan and leaves the request to that last call.
 * The table is built at compile time and never changes.
 */
#include "web/routes/attendance.h"

#include <algorithm>
#include <array>

#include "web/routes/attendance_requests.h"
#include "web/routes/attendance_views.h"

namespace veko::web {
namespace {

// The old shift, roster and person-schedule routes: they read nothing and touch
// nothing, whatever the request carries.
RouteAnswer retired_schedule_route(const ApiRequest&) {
  // An answer is needed although nothing is done: an empty RouteAnswer would send the request on
  // to the next route group instead of telling the client that the interface is gone.
  return json_answer("410 Gone", json_message(false, kRetiredScheduleMessage));
}

constexpr RouteAnswer (*kRetired)(const ApiRequest&) = retired_schedule_route;

// The prefix is joined by literal concatenation, so path must be a string literal; G("") gives the
// bare "/api/attendance".
#define G(path) AttendanceRoute{"GET", "/api/attendance" path, nullptr}
#define P(path) AttendanceRoute{"POST", "/api/attendance" path, nullptr}
#define GONE(method, path) AttendanceRoute{method, "/api/attendance" path, kRetired}

// Workbench readers and writers are matched before everything else.
constexpr AttendanceRoute kWorkbench[] = {
    G("/workbench/config"),  G("/workbench/grid"),          G("/workbench/daily"),
    G("/workbench/import-template"), G("/workbench/shift-impact"),
    P("/workbench/shift"),   P("/workbench/plan"),          P("/workbench/assign"),
    P("/workbench/draft"),   P("/workbench/publish"),       P("/workbench/compliance"),
    P("/workbench/confirm"), P("/workbench/import-preview"), P("/workbench/import-apply"),
    P("/workbench/version/clone"), P("/workbench/version/archive"), P("/workbench/version/delete"),
};

// Some paths, such as "/policy" and "/ip-rules", stand both here and in kPosts, so the method is
// part of the key.
constexpr AttendanceRoute kGets[] = {
    G(""), G("/day"), G("/self"), G("/self/month"), G("/self/exceptions"), G("/month"), G("/month-matrix"),
    G("/manager/day"), G("/manager/month"),
    G("/groups"),
    G("/policy"), G("/readiness"),
    G("/leave-types"),
    G("/leave-balances"), G("/leave-balances/company"), G("/leave-balances/adjustments"), G("/self/leave-balances"),
    G("/reports/summary"), G("/reports/person-cards"), G("/reports/request-audit"), G("/reports/exceptions"),
    G("/reports/overtime"),
    G("/ip-rules"), G("/locations"),
    G("/period-close"), G("/period-close/snapshot"), G("/month-exceptions"),
    G("/workflows"), G("/workflows/check"), G("/workflows/simulate"), G("/requests/steps"),
    G("/corrections"),
    G("/overtime"), G("/overtime/import/batches"),
    G("/day-tags/settings"),
    G("/leaves"), G("/leave/preview"),
    G("/outings"), G("/ot-exempt"),
    G("/requests/inbox"), G("/manager/queue"), G("/delegate-candidates"), G("/self/requests"),
    G("/schedules"),
    GONE("GET", "/roster-preview"), GONE("GET", "/person-schedule/month"),
};

constexpr AttendanceRoute kPosts[] = {
    P("/groups/save"), P("/groups/reorder"), P("/groups/delete"), P("/groups/include-default"),
    P("/policy"), P("/notify/test"),
    P("/leave-types"),
    P("/leave-balances"), P("/leave-balances/adjust"), P("/leave-balances/mode"), P("/leave-balances/auto-annual"),
    P("/reports/signoff"),
    P("/ip-rules"), P("/locations"),
    P("/period-close"), P("/period-close/reopen"), P("/exception/ack"),
    P("/workflows"), P("/steps/reassign"),
    P("/correction/create"), P("/correction/review"),
    P("/overtime/create"), P("/overtime/review"), P("/overtime/import/preview"), P("/overtime/import/apply"),
    P("/overtime/import/revoke"),
    P("/day-tags/settings"),
    P("/leave/create"), P("/leave/withdraw"), P("/leave/review"),
    P("/leave/cancel"), P("/leave/cancel/withdraw"), P("/leave/cancel/review"),
    P("/outing/review"), P("/ot-exempt/review"), P("/ot-exempt/cancel"),
    P("/manager/review"), P("/manager/review/batch"),
    GONE("POST", "/shift/save"), GONE("POST", "/shift/delete"), GONE("POST", "/roster/save"),
    GONE("POST", "/assign"), GONE("POST", "/assignment/delete"), GONE("POST", "/person-schedule/save"),
    GONE("POST", "/person-schedule/delete"), GONE("POST", "/person-schedule/copy-month"),
    GONE("POST", "/person-schedule/save-month"),
    P("/calendar/save"), P("/calendar/delete"),
};

#undef G
#undef P
#undef GONE

constexpr std::size_t kTableSize = std::size(kWorkbench) + std::size(kGets) + std::size(kPosts);

// Copies the three lists in matching order. Because this runs in constant evaluation, a kTableSize
// too small for the copies stops the build at the out-of-range write; one too large would leave
// entries with an empty method and path at the end.
constexpr auto kTable = [] {
  std::array<AttendanceRoute, kTableSize> t{};
  std::size_t i = 0;
  for (const auto& r : kWorkbench) t[i++] = r;
  for (const auto& r : kGets) t[i++] = r;
  for (const auto& r : kPosts) t[i++] = r;
  return t;
}();

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const AttendanceRoute> attendance_routes() { return kTable; }

RouteAnswer attendance_api(const ApiRequest& request) {
  // The group routes count on this filter: attendance_group_routes treats whatever is not GET as a
  // POST.
  if (request.method != "GET" && request.method != "POST") return std::nullopt;
  for (auto routes : {attendance_view_routes, attendance_close_routes, attendance_group_routes})
    if (auto answer = routes(request)) return answer;
  // Exact byte equality of the whole path: no prefixes, no case folding, no
  // tolerance of a trailing "/".
  for (const AttendanceRoute& r : kTable) {
    if (r.method != request.method || r.path != request.path) continue;
    if (r.arm) return r.arm(request);
    // A null arm ends the scan but not the dispatch. GET /api/attendance/overtime, if no earlier
    // group took it, stops here and is then answered by overtime_list through
    // attendance_request_api, while POST /api/attendance/shift/save has an arm and gets its 410
    // above.
    break;
  }
  if (auto answer = attendance_request_api(request)) return answer;
  return std::nullopt;
}

}  // namespace veko::web
