/*
 * Offers a request to the groups in kChain one after another and returns the first engaged answer;
 * nullopt means that no group claimed it. The member group is adapted here: member_handoff matches
 * method and path against two fixed tables, then gathers the parameters, local date and database
 * connection that its handler takes as arguments. Two separate helpers judge a target by its path:
 * one finds the refusal text of a switched-off module, the other grants the legacy-import
 * exception.
 */
#include "web/routes/dispatch.h"

#include <charconv>
#include <cstdint>

#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "web/routes/access.h"
#include "web/routes/attendance.h"
#include "web/routes/cameras.h"
#include "web/routes/cloud_branch.h"
#include "web/routes/devices.h"
#include "web/routes/members.h"
#include "web/routes/payroll.h"
#include "web/routes/people.h"
#include "web/routes/punch_export.h"
#include "web/routes/rooms.h"
#include "web/routes/self_portal.h"
#include "web/routes/self_push.h"
#include "web/routes/system.h"


namespace veko::web {
namespace {

// Paths match exactly, so a new member route must be listed here or in kMemberPosts; otherwise
// member_handoff passes it on before its handler is asked.
constexpr std::string_view kMemberGets[] = {"/api/members", "/api/members/settings", "/api/members/qr",
                                            "/api/members/visits"};
constexpr std::string_view kMemberPosts[] = {
    "/api/members/settings/save", "/api/members/issue",  "/api/members/extend",
    "/api/members/revoke",        "/api/members/reissue", "/api/members/recycle",
    "/api/members/share",         "/api/members/batch/preview", "/api/members/batch/apply"};

bool is_member_route(std::string_view method, std::string_view path) {
  auto in = [&](auto& list) {
    for (std::string_view p : list)
      if (p == path) return true;
    return false;
  };
  return (method == "GET" && in(kMemberGets)) || (method == "POST" && in(kMemberPosts));
}

// Today's local date (fixed UTC+8) as "YYYY-MM-DD".
Result<std::string> local_today() {
  VEKO_TRY_ASSIGN(auto now, now_utc());
  return write_date(local_date_of(now));
}

// Missing, malformed, zero and overflowing values all become nullopt. One leading plus is dropped
// because from_chars does not accept it: "+12" gives 12, while "12a" stops before the end and is
// rejected.
std::optional<std::uint32_t> user_no_param(const QueryMap& params) {
  auto it = params.find("user_no");
  if (it == params.end()) return std::nullopt;
  std::string_view v = trim(it->second);
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

// Member routes run on a connection of their own.
RouteAnswer member_handoff(const ApiRequest& r) {
  // Testing the route first lets other requests pass without the cost of parsing or opening a
  // database.
  if (!is_member_route(r.method, r.path)) return std::nullopt;
  const QueryMap params = parse_query(r.method == "GET" ? r.query : r.body);
  auto today = local_today();
  if (!today) return json_answer("200 OK", json_message(false, today.error().message));
  auto conn = db::open_database(r.database_path);
  if (!conn) return json_answer("200 OK", json_message(false, conn.error().message));
  auto answer = handle_member_routes(r.path, *conn, params, *today, r.session, user_no_param(params),
                                     r.database_path);
  // Two layers are unwrapped: an empty optional lets the chain go on, while an error inside the
  // Result ends it with a failure message under status 200.
  if (!answer) return std::nullopt;
  if (!*answer) return json_answer("200 OK", json_message(false, answer->error().message));
  return json_answer("200 OK", std::move(**answer));
}

using Group = RouteAnswer (*)(const ApiRequest&);
// Order matters: once a group answers, the later ones are not asked.
constexpr Group kChain[] = {
    handle_payroll_routes, member_handoff, save_rooms_layout, cloud_branch_routes,  self_push_routes, self_portal_api,
    handle_punch_export_routes, attendance_api, handle_people_routes, handle_camera_routes,
    handle_roveva_routes, handle_device_routes, dispatch_system_routes};

}  // namespace

RouteAnswer dispatch_api(const ApiRequest& request) {
  for (Group g : kChain)
    if (auto answer = g(request)) return answer;
  return std::nullopt;
}

// Gives nullopt both when the path belongs to no module and when its module is on.
std::optional<std::string_view> module_off_message(const db::FeatureModules& modules, std::string_view target) {
  const db::FeatureModule* module = db::module_for_route(path_of(target));
  if (module == nullptr || module->enabled(modules)) return std::nullopt;
  return module->off_message;
}

// The exception exists only while attendance is off. With attendance on the result is also false,
// so false alone does not mean that the import is refused.
bool legacy_import_allowed(bool attendance_on, bool has_people_area, std::string_view method,
                           std::string_view target) {
  if (attendance_on || method != "POST" || !has_people_area) return false;
  const std::string_view path = path_of(target);
  return path == "/api/legacy/folder/preview" || path == "/api/legacy/folder/apply" ||
         path == "/api/legacy/install/preview" || path == "/api/legacy/install/apply";
}

}  // namespace veko::web
