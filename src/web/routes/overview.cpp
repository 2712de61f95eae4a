#include "web/routes/overview.h"

#include <mutex>

#include "db/open.h"
#include "overview_feed.h"
#include "todos/scope.h"
#include "todos/sources.h"
#include "todos/todo_list.h"
#include "web/routes/device_sync.h"
#include "web/routes/fingerprint_routes.h"

namespace veko::web {

namespace {

// A value of the form body, else of the query.
std::string form_value(const ApiRequest& r, const char* name) {
  // A key present in the body wins even when its value is empty; the query is read only when the
  // body lacks the key.
  auto form = parse_query(r.body);
  if (auto it = form.find(name); it != form.end()) return it->second;
  auto query = parse_query(r.query);
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

template <class F>
ApiResponse todo_change(const ApiRequest& r, F&& change) {
  ensure_todo_sources();
  auto conn = db::open_database(r.database_path);
  if (!conn) return json_bad_request(conn.error().message);
  const todos::TodoAnswer a = change(*conn, todos::todo_scope_for_session(r.session, r.modules));
  return a.ok ? json_answer("200 OK", json_message(true, a.msg)) : json_bad_request(a.msg);
}

}  // namespace

void ensure_todo_sources() {
  static std::once_flag once;
  // call_once makes concurrent first requests wait until the installation is finished, so none
  // goes on with sources half set.
  std::call_once(once, [] {
    todos::TodoSources s;
    s.people_sync_status = people_sync_status;
    s.fingerprint_jobs_json = fingerprint_jobs_json;
    todos::install_todo_sources(std::move(s));
  });
}

ApiResponse overview_route(const ApiRequest& r) {
  ensure_todo_sources();
  // A missing key reads as empty text, so only the exact value 1 gives the compact feed.
  const bool compact = parse_query(r.query)["compact"] == "1";
  auto body = overview_feed(r.database_path, r.session, compact);
  if (!body) return db_error_response(std::unexpected(body.error()));
  return json_answer("200 OK", std::move(*body));
}

ApiResponse todo_dismiss_route(const ApiRequest& r) {
  return todo_change(r, [&](db::Connection& c, const todos::TodoScope& s) {
    return todos::dismiss_todo(c, s, form_value(r, "key"));
  });
}

ApiResponse todo_snooze_route(const ApiRequest& r) {
  return todo_change(r, [&](db::Connection& c, const todos::TodoScope& s) {
    return todos::snooze_todo(c, s, form_value(r, "key"), form_value(r, "days"), form_value(r, "reason"));
  });
}

ApiResponse todo_unsnooze_route(const ApiRequest& r) {
  return todo_change(r, [&](db::Connection& c, const todos::TodoScope& s) {
    return todos::unsnooze_todo(c, s, form_value(r, "key"));
  });
}

}  // namespace veko::web
