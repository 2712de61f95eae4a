/*
 * Routes access-group requests by exact method and path through a fixed table, after the access
 * log handler has had its turn. The access namespace below holds the helpers its handlers share:
 * reading parameters, building JSON answers and finding devices. A handler typically takes its
 * parameters from params_of(), reports failures as a message with ok set to false, and returns a
 * complete ApiResponse. A request that matches nothing yields an empty answer, which leaves it to
 * the caller.
 */
#include "web/routes/access.h"

#include <fmt/format.h>

#include <charconv>

#include "core/device_key.h"
#include "core/json_text.h"
#include "server/operations.h"
#include "web/routes/access_internal.h"
#include "web/routes/access_log.h"

namespace veko::web {
namespace {

using Handler = ApiResponse (*)(const ApiRequest&);

// Method and path are views of string literals, so the table owns no text. Both are compared
// exactly: no prefixes, and case matters.
struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
};

// In the order of dispatch; the access log rows come first, through their own handler.
constexpr Route kRoutes[] = {
    {"GET", "/api/roveva", access::roveva_overview},
    {"GET", "/api/roveva/rule-impact", access::rule_impact},
    {"GET", "/api/roveva/diagnose-options", access::diagnose_options},
    {"GET", "/api/roveva/diagnose", access::diagnose},
    {"GET", "/api/roveva/why", access::why},
    {"GET", "/api/lifts", access::lifts_list},
    {"GET", "/api/lifts/export", access::lifts_export},
    {"GET", "/api/timezones", access::timezones_list},
    {"GET", "/api/timezones/pending", access::timezones_pending},
    {"GET", "/api/timezones/workspace", access::timezones_workspace},
    {"GET", "/api/holidays", access::holidays_list},
    {"GET", "/api/holiday/national", access::holiday_national},
    {"GET", "/api/door/status", access::door_status},
    {"GET", "/api/door/held", access::door_held},
    {"GET", "/api/mobile-keys", access::mobile_keys_list},
    {"POST", "/api/roveva/group/save", access::group_save},
    {"POST", "/api/roveva/group/delete", access::group_delete},
    {"POST", "/api/lifts/save", access::lifts_save},
    {"POST", "/api/lifts/write", access::lifts_write},
    {"POST", "/api/lifts/read", access::lifts_read},
    {"POST", "/api/lifts/delete", access::lifts_delete},
    {"POST", "/api/roveva/group/add-device", access::group_add_device},
    {"POST", "/api/timezones/edit", access::timezones_edit},
    {"POST", "/api/timezones/file", access::timezones_file},
    {"POST", "/api/timezone/save", access::timezone_save},
    {"POST", "/api/timezone/apply", access::timezone_apply},
    {"POST", "/api/device/timezones/apply", access::device_timezones_apply},
    {"POST", "/api/holiday/save", access::holiday_save},
    {"POST", "/api/holiday/delete", access::holiday_delete},
    {"POST", "/api/holiday/apply", access::holiday_apply},
    {"POST", "/api/door/open", access::door_open},
    {"POST", "/api/mobile-keys/issue", access::mobile_keys_issue},
    {"POST", "/api/mobile-keys/revoke", access::mobile_keys_revoke},
};

}  // namespace

RouteAnswer handle_roveva_routes(const ApiRequest& request) {
  if (auto log = handle_roveva_log_routes(request)) return log;
  for (const Route& route : kRoutes)
    if (route.method == request.method && route.path == request.path) return route.handler(request);
  return std::nullopt;
}

namespace access {

// A GET is read from the query string and anything else from the body, so a query string on a POST
// is ignored.
QueryMap params_of(const ApiRequest& r) { return parse_query(r.method == "GET" ? r.query : r.body); }

// A missing parameter and an empty one both give an empty string. A caller that must tell them
// apart has to ask q.contains() as well.
std::string roveva_param(const QueryMap& q, std::string_view name) {
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

// Accepts a value only if the whole trimmed text is a number: " 12 " gives 12 and "-3" gives -3,
// while "12a", "+5", an empty text and a number beyond 64 bits give nothing. The local string must
// stay alive because the trimmed view points into it.
std::optional<std::int64_t> int_param(const QueryMap& q, std::string_view name) {
  const std::string text = roveva_param(q, name);
  std::string_view v = trim(text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Exact, untrimmed and case-sensitive, so "True" or "yes" reads as off.
bool flag_param(const QueryMap& q, std::string_view name) {
  const std::string v = roveva_param(q, name);
  return v == "1" || v == "true" || v == "on";
}

// The status is 200 even when ok is false; the page has to read the ok field to notice a failure.
ApiResponse message(bool ok, std::string_view text) { return json_answer("200 OK", json_message(ok, text)); }

ApiResponse ok_body(std::string body) { return json_answer("200 OK", std::move(body)); }

// On success the body must already be complete JSON, as it is sent unchanged.
ApiResponse body_or_message(const Result<std::string>& body) {
  return body ? ok_body(*body) : message(false, body.error().message);
}

Result<std::vector<server::ActiveDevice>> active_devices(db::Connection& conn) {
  return server::list_active_devices(conn);
}

// Returns a copy, so the result stays valid after the list is gone. The key must have the form
// device_key() builds from address and node.
std::optional<server::ActiveDevice> find_device_entry(const std::vector<server::ActiveDevice>& active,
                                                      std::string_view key) {
  for (const auto& d : active)
    if (device_key(d.address, d.node) == key) return d;
  return std::nullopt;
}

// Prefers the door name over the device name, and shows the key itself when the device is not
// configured or the query fails.
std::string controller_display_name(db::Connection& conn, std::string_view key) {
  auto name = conn.query_optional<std::string>(
      "SELECT CASE WHEN door_name<>'' THEN door_name ELSE name END FROM configured_devices WHERE device_key=?1", key);
  return name && *name ? **name : std::string(key);
}

std::string readback_outcome_text(int code) {
  return std::string(server::write_outcome_label(static_cast<server::WriteOutcome>(code)));
}

// Only label and detail are escaped. The status goes between the quotes as it is, so it must be a
// plain word without quotes or backslashes.
std::string controller_result_json(std::string_view status, std::string_view label, std::string_view detail) {
  return fmt::format(R"({{"status":"{}","label":{},"detail":{}}})", status, json_string(label), json_string(detail));
}

}  // namespace access
}  // namespace veko::web
