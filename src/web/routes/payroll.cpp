/*
 * Answers payroll requests by looking up the method and path in one constant table and calling the
 * handler found there. The request's parameters are first gathered into one reader, so handlers
 * take GET and POST input alike. The handlers are thin: they pass text, the request's connection
 * and, for changes, the session's id to the payroll functions, then turn the result into a JSON
 * answer. No match, or a row without a handler, gives no answer and leaves the request to the
 * caller.
 */
#include "web/routes/payroll.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "payroll/crud.h"
#include "payroll/lifecycle.h"
#include "payroll_grades.h"
#include "payroll_sources.h"

namespace veko::web {
namespace {

// Query keys for GET, form fields (or JSON members) of the body for POST; white
// space removed at both ends, an absent field reads as empty.
class Fields {
 public:
  // The body's form is found by trying, not from a header: whatever is not a JSON object is read
  // as form text. So a bare 5, though valid JSON, also goes to parse_query.
  explicit Fields(const ApiRequest& r) {
    if (r.method == "GET") {
      values_ = parse_query(r.query);
      return;
    }
    // With exceptions turned off, malformed JSON yields a discarded value, for which is_object()
    // is false.
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object()) {
      values_ = parse_query(r.body);
      return;
    }
    for (const auto& [key, value] : doc.items()) {
      // Integers are kept as their decimal text, so {"id":7} and id=7 read the same. Fractions,
      // booleans, null and nested values are dropped: {"id":7.0} leaves id absent.
      if (value.is_string()) values_[key] = value.get<std::string>();
      else if (value.is_number_integer()) values_[key] = value.dump();
    }
  }
  // A handler cannot tell a missing field, a blank one and a dropped JSON member apart.
  std::string operator()(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : std::string(trim(it->second));
  }

 private:
  QueryMap values_;
};

using Handler = ApiResponse (*)(const ApiRequest&, const Fields&);

ApiResponse sources_list(const ApiRequest& r, const Fields&) {
  auto doc = payroll::official_sources_json(r.connection);
  if (!doc) return json_answer("500 Internal Server Error", json_message(false, doc.error().message));
  return json_answer("200 OK", std::move(*doc));
}

ApiResponse recurring_list(const ApiRequest& r, const Fields&) {
  return json_response_from_result(payroll::payroll_recurring_json(r.connection));
}

ApiResponse grade_suggest(const ApiRequest& r, const Fields& field) {
  // Filled by position from four texts, so the order must follow GradeQuery's members; a swap
  // could go unnoticed. Nothing is checked here.
  const payroll::GradeQuery q{field("month"), field("wage"), field("user_no"), field("work_time_type")};
  return json_response_from_result(payroll::grade_suggestion_json(r.connection, q));
}

ApiResponse sources_sync(const ApiRequest& r, const Fields& field) {
  auto done = payroll::sync_official_source(r.connection, field("source"), r.session.id);
  // A failed sync is answered with 502, whereas activating or revoking a source answers 400.
  if (!done) return json_answer("502 Bad Gateway", json_message(false, done.error().message));
  return json_ok(*done);
}

ApiResponse message(const Result<std::string>& done) {
  return done ? json_ok(*done) : json_bad_request(done.error().message);
}

ApiResponse sources_activate(const ApiRequest& r, const Fields& field) {
  return message(
      payroll::activate_official_source(r.connection, field("id"), field("applicable_from"), r.session.id));
}

ApiResponse sources_revoke(const ApiRequest& r, const Fields& field) {
  return message(payroll::revoke_official_source(r.connection, field("id"), field("reason"), r.session.id));
}

// A 64-bit id, 0 when missing or not a number.
std::int64_t id_field(const Fields& field) {
  const std::string text = field("id");
  std::int64_t v = 0;
  // from_chars skips no blanks and accepts no plus sign, and the whole text must be used up: "42"
  // gives 42, "42x" stops early and gives 0, and a value beyond 64 bits gives 0 too. A negative
  // number passes through.
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

ApiResponse calculate(const ApiRequest& r, const Fields& field) {
  auto run = payroll::calculate_payroll_run(r.connection, field("month"), r.session.id);
  if (!run) return json_bad_request(run.error().message);
  // A braced list of pairs that each start with a string becomes a JSON object, not an array.
  const nlohmann::json body{{"ok", true}, {"id", run->id}, {"version", run->version}, {"sha256", run->sha256},
                            {"msg", run->message}};
  return json_answer("200 OK", body.dump());
}

ApiResponse approve(const ApiRequest& r, const Fields& field) {
  return message(payroll::approve_payroll_run(r.connection, id_field(field), r.session.id));
}

ApiResponse reopen(const ApiRequest& r, const Fields& field) {
  // Checked before the payroll function is called, so a session without this permission changes
  // nothing.
  if (std::ranges::find(r.session.permissions, "system") == r.session.permissions.end())
    return json_forbidden("重開正式薪資需系統管理權限");
  return message(payroll::reopen_payroll_run(r.connection, id_field(field), field("reason"), r.session.id));
}

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;  // null: answered by a later group until its handler lands
};

// Each pair appears once, so row order does not affect the result. Replacing a null with a handler
// puts that route into service without touching the lookup.
constexpr Route kRoutes[] = {
    {"GET", "/api/payroll/sources", sources_list},
    {"GET", "/api/payroll/setup", nullptr},
    {"GET", "/api/payroll/health", nullptr},
    {"GET", "/api/payroll/recurring", recurring_list},
    {"GET", "/api/payroll/rules", nullptr},
    {"GET", "/api/payroll/person-profile", nullptr},
    {"GET", "/api/payroll/grade-suggest", grade_suggest},
    {"GET", "/api/payroll/run/reads", nullptr},
    {"GET", "/api/payroll/runs", nullptr},
    {"POST", "/api/payroll/profile/save", nullptr},
    {"POST", "/api/payroll/recurring/save", nullptr},
    {"POST", "/api/payroll/recurring/delete", nullptr},
    {"POST", "/api/payroll/item/save", nullptr},
    {"POST", "/api/payroll/item/delete", nullptr},
    {"POST", "/api/payroll/item/origin", nullptr},
    {"POST", "/api/payroll/calculate", calculate},
    {"POST", "/api/payroll/person-link/assign", nullptr},
    {"POST", "/api/payroll/month-override/save", nullptr},
    {"POST", "/api/payroll/approve", approve},
    {"POST", "/api/payroll/reopen", reopen},
    {"POST", "/api/payroll/publish", nullptr},
    {"POST", "/api/payroll/sources/sync", sources_sync},
    {"POST", "/api/payroll/sources/activate", sources_activate},
    {"POST", "/api/payroll/sources/revoke", sources_revoke},
    {"POST", "/api/payroll/minimum-wage/save", nullptr},
    {"POST", "/api/payroll/rules/save", nullptr},
    {"POST", "/api/payroll/disaster-default/save", nullptr},
    {"POST", "/api/payroll/publish-signoff", nullptr},
};

}  // namespace

RouteAnswer handle_payroll_routes(const ApiRequest& request) {
  for (const Route& route : kRoutes) {
    if (route.method != request.method || route.path != request.path) continue;
    if (route.handler == nullptr) return std::nullopt;
    // The body is parsed only after a match. The temporary reader lives until the handler returns,
    // so a handler must not keep a reference to it.
    return route.handler(request, Fields(request));
  }
  return std::nullopt;
}

}  // namespace veko::web
