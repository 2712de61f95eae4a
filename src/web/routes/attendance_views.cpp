/*
 * Answers GET requests for attendance screens: the day board, month list, month matrix, and a
 * signed-in employee's own day, month and exceptions. attendance_view_routes parses the query
 * string once into a Query, picks a handler by exact path and returns nullopt for a path it does
 * not own, so its caller can go on. The handlers read through the request's connection and mostly
 * end in message_or. That helper sends failures as 200 OK with a message, so a client has to look
 * at the body and not at the status.
 */
#include "web/routes/attendance_views.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <string>

#include "attendance_exceptions/self_exceptions.h"
#include "attendance_roster/daily_page.h"
#include "attendance_roster/month_matrix.h"
#include "attendance_roster/month_page.h"
#include "attendance_workbench/eval_context.h"
#include "web/routes/attendance_helpers.h"

namespace veko::web {
namespace {

constexpr std::string_view kUnlinked = "此帳號尚未綁定員工";

struct Query {
  QueryMap map;
  std::string operator()(std::string_view key) const {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
  }
  // Only text that is wholly an unsigned number counts: "3" gives 3, while a missing value, "3x",
  // "-1" or an overflowing number gives 1. "0" does parse and is passed on as 0.
  std::size_t page() const {
    const std::string text = (*this)("page");
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec != std::errc() || end != text.data() + text.size() ? 1 : v;
  }
  std::string date(const ApiRequest& r) const {
    const std::string d = (*this)("date");
    return d.empty() ? default_attendance_date(r.database_path) : d;
  }
  // A missing filter means "all", but one that is present and empty stays empty, because
  // contains() tests the key and not its text.
  std::string filter() const { return map.contains("filter") ? (*this)("filter") : "all"; }
};

ApiResponse message_or(const Result<std::string>& r) {
  if (!r) return json_answer("200 OK", json_message(false, r.error().message));
  return json_answer("200 OK", *r);
}

ApiResponse day_board(const ApiRequest& r, const Query& q, std::optional<std::int64_t> team,
                      const std::string& name_filter) {
  return message_or(attendance_roster::daily_board_page(r.connection, q.date(r), name_filter, q.filter(), q.page(),
                                                        team, false));
}

ApiResponse self_day(const ApiRequest& r, const Query& q) {
  if (!r.session.person_user_no) return json_answer("200 OK", json_message(false, kUnlinked));
  // The status is queried on each request, so a session that outlives the employee's active or
  // leave_pending status gets a refusal here.
  auto usable = r.connection.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status IN ('active','leave_pending'))",
      static_cast<std::int64_t>(*r.session.person_user_no));
  if (!usable) return json_answer("200 OK", json_message(false, usable.error().message));
  if (!*usable) return json_answer("200 OK", json_message(false, "此員工帳號目前無法使用"));
  // Employee number 42 becomes the name filter "#42". The number comes from the session, and the
  // request's q parameter is not read.
  return day_board(r, q, std::nullopt, fmt::format("#{}", *r.session.person_user_no));
}

ApiResponse matrix(const ApiRequest& r, const Query& q) {
  // Has to be a named local: it then lives until month_matrix has returned, where an unnamed
  // temporary would be gone before the call.
  attendance_workbench::EvalScope scope;
  return message_or(attendance_roster::month_matrix(r.connection, q("month"), q("q"), q.page()));
}

ApiResponse self_month(const ApiRequest& r, const Query& q) {
  if (!r.session.person_user_no) return json_answer("200 OK", json_message(false, kUnlinked));
  return message_or(attendance_roster::person_month_days(r.connection, *r.session.person_user_no, q("month")));
}

ApiResponse self_open_exceptions(const ApiRequest& r, const Query& q) {
  if (!r.session.person_user_no) return json_answer("200 OK", json_message(false, kUnlinked));
  auto doc = attendance_exceptions::self_exceptions(r.connection, *r.session.person_user_no, q("month"));
  if (!doc) return json_answer("200 OK", json_message(false, doc.error().message));
  // With the replace handler, invalid UTF-8 in stored text becomes U+FFFD; the default handler
  // would throw from dump().
  return json_answer("200 OK", doc->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

RouteAnswer attendance_view_routes(const ApiRequest& r) {
  if (r.method != "GET") return std::nullopt;
  const Query q{parse_query(r.query)};
  const std::string_view p = r.path;
  if (p == "/api/attendance") return db_error_response(attendance_roster::recent_punch_summary(r.connection));
  if (p == "/api/attendance/day") {
    auto page = attendance_roster::daily_board_page(r.connection, q.date(r), q("q"), q.filter(), q.page(),
                                                    std::nullopt, false);
    if (!page) {
      // Unlike message_or, this failure also carries an empty rows array, so a client that loops
      // over rows still finds one.
      nlohmann::ordered_json body{{"ok", false}, {"msg", page.error().message}, {"rows", nlohmann::json::array()}};
      return json_answer("200 OK", body.dump());
    }
    return json_answer("200 OK", std::move(*page));
  }
  // The manager paths pass the session's account id as team, where the general day and month paths
  // pass nullopt.
  if (p == "/api/attendance/manager/day") return day_board(r, q, r.session.id, q("q"));
  if (p == "/api/attendance/self") return self_day(r, q);
  if (p == "/api/attendance/month")
    return message_or(attendance_roster::month_page(r.connection, q("month"), q("q"), q.page(), std::nullopt));
  if (p == "/api/attendance/manager/month")
    return message_or(attendance_roster::month_page(r.connection, q("month"), q("q"), q.page(), r.session.id));
  if (p == "/api/attendance/month-matrix") return matrix(r, q);
  if (p == "/api/attendance/self/month") return self_month(r, q);
  if (p == "/api/attendance/self/exceptions") return self_open_exceptions(r, q);
  return std::nullopt;
}

}  // namespace veko::web
