/*
 * Decides from an account's rights whether a request may be served. path_allowed reduces the
 * request to method and bare path, applies the forced password change and the open routes, then
 * hands over to get_allowed, post_allowed or area_check. Those combine the fixed personal lists
 * below with the area tables from route_tables.h, and area_check lets denied items override the
 * areas. self_service_gate_key grants nothing; it only names the switch a request depends on. No
 * state is kept between calls.
 */
#include "auth/path_rights.h"

#include <algorithm>

#include "auth/permissions.h"

namespace veko::auth {
namespace {

// While must_change_password is set this list replaces all other rules, so it has to contain the
// page, the change route and logout itself.
constexpr RoutePair kPasswordChangeOnly[] = {
    {Method::get, "/"},
    {Method::get, "/self"},
    {Method::get, "/api/auth/me"},
    {Method::post, "/api/auth/logout"},
    {Method::post, "/api/auth/password/change"},
};

// These are granted before denied items are looked at, so no denied item can close them. Logout is
// not listed because post_allowed reaches it through its own fallbacks.
constexpr RoutePair kOpenToEveryAccount[] = {
    {Method::post, "/api/auth/password/change"},
    {Method::post, "/api/auth/my-email"},
    {Method::get, "/"},
    {Method::get, "/self"},
    {Method::get, "/api/auth/me"},
    {Method::get, "/api/share"},
};

constexpr RoutePair kAccessLogReads[] = {
    {Method::get, "/api/roveva/log"},           {Method::get, "/api/roveva/log/xlsx"},
    {Method::get, "/api/roveva/log/options"},   {Method::get, "/api/roveva/log/snapshot"},
    {Method::get, "/api/roveva/log/snapshots"},
};

// Only for managers, and unless denied items cover the route. The policy route is repeated in
// kPersonReads because a manager need not have a linked person, nor a person be a manager.
constexpr RoutePair kManagerReads[] = {
    {Method::get, "/api/attendance/policy"},
    {Method::get, "/api/attendance/manager/day"},
    {Method::get, "/api/attendance/manager/month"},
    {Method::get, "/api/attendance/reports/summary"},
    {Method::get, "/api/attendance/reports/person-cards"},
    {Method::get, "/api/attendance/reports/request-audit"},
    {Method::get, "/api/attendance/reports/exceptions"},
    {Method::get, "/api/attendance/reports/overtime"},
};

// Open to accounts with a linked person and to managers, who may need approvals and notifications
// without a person of their own.
constexpr RoutePair kLinkedReads[] = {
    {Method::get, "/api/attendance/manager/queue"},
    {Method::get, "/api/self/approvals/count"},
    {Method::get, "/api/self/push/status"},
    {Method::get, "/api/attendance/requests/steps"},
};

// These need a linked person; being a manager is not enough.
constexpr RoutePair kPersonReads[] = {
    {Method::get, "/api/attendance/policy"},
    {Method::get, "/api/self-service"},
    {Method::get, "/api/attendance/self"},
    {Method::get, "/api/attendance/self/month"},
    {Method::get, "/api/attendance/self/exceptions"},
    {Method::get, "/api/attendance/self/requests"},
    {Method::get, "/api/attendance/self/leave-balances"},
    {Method::get, "/api/self/photo"},
    {Method::get, "/api/self/punch-context"},
    {Method::get, "/api/self/leave-flow"},
    {Method::get, "/api/self/outings"},
    {Method::get, "/api/self/ot-exempt"},
    {Method::get, "/api/self/day-tags"},
    {Method::get, "/api/attendance/leave/preview"},
    {Method::get, "/api/attendance/leave-types"},
    {Method::get, "/api/attendance/delegate-candidates"},
    {Method::get, "/api/self/card-qr"},
    {Method::get, "/api/self/payslips"},
    {Method::get, "/api/self/payslip"},
    {Method::get, "/api/attendance/attachments"},
    {Method::get, "/api/attendance/attachments/file"},
};

constexpr RoutePair kLinkedWrites[] = {
    {Method::post, "/api/self/notifications/seen"},
    {Method::post, "/api/self/push/subscribe"},
    {Method::post, "/api/self/push/unsubscribe"},
    {Method::post, "/api/self/push/test"},
    {Method::post, "/api/attendance/manager/review"},
    {Method::post, "/api/attendance/manager/review/batch"},
};

// Like kPersonReads, these need a linked person. Reads and writes of one path are separate
// entries, as with /api/self/photo.
constexpr RoutePair kPersonWrites[] = {
    {Method::post, "/api/attendance/leave/create"},
    {Method::post, "/api/attendance/leave/withdraw"},
    {Method::post, "/api/attendance/leave/cancel"},
    {Method::post, "/api/attendance/leave/cancel/withdraw"},
    {Method::post, "/api/attendance/overtime/create"},
    {Method::post, "/api/attendance/correction/create"},
    {Method::post, "/api/self/photo"},
    {Method::post, "/api/self/punch"},
    {Method::post, "/api/self/outing/start"},
    {Method::post, "/api/self/outing/return"},
    {Method::post, "/api/self/ot-exempt"},
    {Method::post, "/api/self/day-tags/set"},
    {Method::post, "/api/attendance/attachments"},
    {Method::post, "/api/attendance/attachments/copy"},
};

bool holds(const AccountRights& r, std::string_view area) {
  return contains(r.permissions, area);
}

bool is_logout(Method m, std::string_view path) {
  return m == Method::post && path == "/api/auth/logout";
}

// Tells whether a denied item concerns this account: it does when the account holds one of the
// '|'-separated parents, or when there are none. For "roveva|attendance|system" and an account
// holding only "attendance", the first piece fails, the prefix is cut, and the second matches.
bool item_applies(const DeniedItemRoutes& item, const AccountRights& r) {
  std::string_view parents = item.parents;
  if (parents.empty()) return true;
  while (!parents.empty()) {
    auto bar = parents.find('|');
    if (holds(r, parents.substr(0, bar))) return true;
    if (bar == std::string_view::npos) break;
    parents.remove_prefix(bar + 1);
  }
  return false;
}

// Granted by an area the account holds, in the fixed order of the areas.
bool area_check(const AccountRights& r, Method m, std::string_view path) {
  // Denial is tested before any area, so holding a further area that lists the route does not
  // bring it back. Logout still passes.
  if (denied_by_items(r, m, path)) return is_logout(m, path);
  const AreaRoutes& a = area_routes();
  auto in = [&](std::span<const RoutePair> list) { return route_listed(m, path, list); };
  if (holds(r, "system") && in(a.system)) return true;
  if (holds(r, "people") && in(a.people)) return true;
  // Needs both areas at once, unlike the members table below, where either area is enough.
  if (holds(r, "people") && holds(r, "attendance") && in(a.people_and_attendance)) return true;
  if (holds(r, "attendance") && in(a.attendance)) return true;
  if (holds(r, "roveva") && in(a.roveva)) return true;
  if (holds(r, "devices") && in(a.devices)) return true;
  if (holds(r, "remote") && in(a.remote)) return true;
  if (holds(r, "payroll") && in(a.payroll)) return true;
  if ((holds(r, "members") || holds(r, "people")) && in(a.members)) return true;
  if (holds(r, "system") && m == Method::post && path == "/api/members/settings/save") return true;
  // Nothing granted: only signing out remains. An account without any function
  // (no group, no person) gets no data routes either.
  return is_logout(m, path);
}

// Rules run from the broadest to the narrowest, and a rule that does not match falls through
// instead of refusing. Only area_check at the end gives the final no.
bool get_allowed(const AccountRights& r, std::string_view path) {
  const Method m = Method::get;
  const bool linked = r.has_person || r.is_manager;
  const bool any_area = !r.permissions.empty();
  if (path == "/api/prefs") return true;
  if (route_listed(m, path, kAccessLogReads) && (linked || any_area)) return true;
  if (path == "/api/overview" && linked) return true;
  // A denied item only skips this grant; the person lists or an area further down may still allow
  // the route.
  if (r.is_manager && route_listed(m, path, kManagerReads) && !denied_by_items(r, m, path))
    return true;
  if (path == "/api/self/day-tags")
    return (linked || holds(r, "attendance")) || area_check(r, m, path);
  // Accounts with neither a person nor the manager flag have no personal routes, so the areas
  // alone decide.
  if (!linked) return area_check(r, m, path);
  if (route_listed(m, path, kLinkedReads)) return true;
  if (r.has_person && route_listed(m, path, kPersonReads)) return true;
  return any_area && area_check(r, m, path);
}

// Follows the same order as get_allowed for writes. A linked account without any area still ends
// at is_logout, so it can sign out.
bool post_allowed(const AccountRights& r, std::string_view path) {
  const Method m = Method::post;
  const bool linked = r.has_person || r.is_manager;
  const bool any_area = !r.permissions.empty();
  if (path == "/api/prefs/save") return true;
  if (path == "/api/self/day-tags/set")
    return (linked || holds(r, "attendance")) || area_check(r, m, path);
  if (!linked) return area_check(r, m, path);
  if (route_listed(m, path, kLinkedWrites)) return true;
  if (r.has_person && route_listed(m, path, kPersonWrites)) return true;
  return any_area ? area_check(r, m, path) : is_logout(m, path);
}

}  // namespace

// The comparison is case-sensitive: "get" becomes Method::other.
Method method_of(std::string_view method) {
  if (method == "GET") return Method::get;
  if (method == "POST") return Method::post;
  return Method::other;
}

// Without a '?' find returns npos and the whole target is kept. "/api/self/punch?x=1" becomes
// "/api/self/punch"; nothing else is normalised, so "/self/" does not equal "/self".
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool is_viewer(const AccountRights& r) {
  return r.role == "viewer" && r.permissions.empty() && !r.has_person && !r.is_manager;
}

bool route_listed(Method method, std::string_view path, std::span<const RoutePair> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const RoutePair& p) { return p.method == method && p.path == path; });
}

// One applying item that is not denied keeps the route open. If two items cover it and one is
// denied, applying is 2 and allowed is 1, so the result is false; with both denied, allowed is 0
// and it is true. Items whose parents the account lacks count on neither side, and a route no item
// covers is never denied here.
bool denied_by_items(const AccountRights& r, Method method, std::string_view path) {
  if (r.denied.empty()) return false;
  int applying = 0;
  int allowed = 0;
  for (const auto& item : denied_item_routes()) {
    if (!route_listed(method, path, item.pairs) || !item_applies(item, r)) continue;
    ++applying;
    if (!contains(r.denied, item.item)) ++allowed;
  }
  return applying > 0 && allowed == 0;
}

bool path_allowed(const AccountRights& r, std::string_view method, std::string_view target) {
  const Method m = method_of(method);
  const std::string_view path = path_of(target);
  // Must stay ahead of the other rules, or an account that still owes a password change would get
  // its normal routes.
  if (r.must_change_password) return route_listed(m, path, kPasswordChangeOnly);
  if (route_listed(m, path, kOpenToEveryAccount)) return true;
  switch (m) {
    case Method::get:
      return get_allowed(r, path);
    case Method::post:
      return post_allowed(r, path);
    case Method::other: {
      // Other methods have no personal lists, so only the area tables can grant them, and a linked
      // account without areas gets nothing.
      const bool linked = r.has_person || r.is_manager;
      return (!linked || !r.permissions.empty()) && area_check(r, m, path);
    }
  }
  return false;
}

// Returns just the key; looking up the switch is left to the caller, and nullopt means no switch
// governs the request. The exemptions differ: any permission lifts the log switch, but only
// "attendance" lifts the others. An employee holding just "payroll" gets nullopt for the log and
// "leave" for creating a leave request.
std::optional<std::string_view> self_service_gate_key(const AccountRights& r,
                                                      std::string_view method,
                                                      std::string_view target) {
  const Method m = method_of(method);
  const std::string_view path = path_of(target);
  if (m == Method::get && (path == "/api/roveva/log" || path == "/api/roveva/log/xlsx" ||
                           path == "/api/roveva/log/options")) {
    if (r.has_person && r.permissions.empty() && !is_viewer(r)) return "log";
    return std::nullopt;
  }
  if (!r.has_person || holds(r, "attendance")) return std::nullopt;
  if (m == Method::get && (path == "/api/attendance/self" || path == "/api/attendance/self/month" ||
                           path == "/api/attendance/self/exceptions"))
    return "view";
  if (m == Method::get && path == "/api/self/card-qr") return "card_qr";
  if (m == Method::post && path == "/api/attendance/leave/create") return "leave";
  if (m == Method::post && path == "/api/attendance/overtime/create") return "overtime";
  if (m == Method::post && path == "/api/attendance/correction/create") return "correction";
  return std::nullopt;
}

}  // namespace veko::auth
