// The read-only person lists: the whole list, one page, the matching user
// numbers, the count, one person's profile and employment history.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/people.h"
#include "people/person_form.h"
#include "web/routes/people_internal.h"

namespace veko::web::people_routes {
namespace {

using people::form_text;

// The result carries its own quotes, so a format string that takes it leaves the braces unquoted.
std::string text_json(const db::Statement& row, int col) {
  return fmt::format("\"{}\"", json_escape(row.text(col)));
}

// SQL NULL becomes a bare JSON null, which keeps "not set" apart from a stored 0.
std::string opt_number(const db::Statement& row, int col) {
  return row.is_null(col) ? "null" : std::to_string(row.int64(col));
}

std::string opt_text_json(const db::Statement& row, int col) {
  return row.is_null(col) ? "null" : text_json(row, col);
}

// Columns are read by position, so the SELECT in all_users and the indexes here must change
// together: 0 to 8 are identity and access, 9 to 19 the flags, 20 to 24 the employment fields. A
// caller without the right to see PINs gets null for pin, while has_pin still tells whether one is
// set. A pin of 0 counts as none.
std::string person_row_json(const db::Statement& r, bool show_pin) {
  const std::int64_t pin = r.int64(5);
  std::string out = fmt::format(
      R"({{"user_no":{},"card":{},"emp_id":{},"name":{},"alias":{},"pin":{},"has_pin":{},)"
      R"("roveva_mode":{},"zone":{},"group_id":{})",
      r.int64(0), text_json(r, 1), text_json(r, 2), text_json(r, 3), text_json(r, 4),
      show_pin ? std::to_string(pin) : "null", pin != 0, opt_number(r, 6), opt_number(r, 7),
      opt_number(r, 8));
  // The names follow the column order of the SELECT: zone2 is column 9 and expire_d is column 9 +
  // 10 = 19. A new flag needs a name here, a higher loop bound, and a shift of columns 20 to 24.
  static constexpr const char* kFlags[] = {
      "zone2",      "patrol",       "fp_card_omit", "card_fp_omit", "expire_enable", "guest",
      "pwd_change", "antipassback", "expire_y",     "expire_m",     "expire_d"};
  for (int i = 0; i < 11; ++i) out += fmt::format(R"(,"{}":{})", kFlags[i], r.int64(9 + i));
  out += fmt::format(
      R"(,"employment_status":{},"employment_end":{},"employment_start":{},"lift_floors":{},)"
      R"("person_kind":{}}})",
      text_json(r, 20), text_json(r, 21), text_json(r, 22), text_json(r, 23), text_json(r, 24));
  return out;
}

// The VEKO_TRY macros return from the lambda on failure, so database errors from preparing and
// from reading rows all meet in the one check after it.
ApiResponse all_users(const ApiRequest& r) {
  auto body = [&]() -> Result<std::string> {
    // The LEFT JOIN keeps people who have no user_roveva row. Their mode, zone and group_id are
    // not coalesced and come out as null, while their flags come out as 0.
    VEKO_TRY_ASSIGN(
        auto st,
        r.connection.prepare(
            "SELECT "
            "u.user_no,COALESCE(u.card_display,''),COALESCE(u.emp_id,''),COALESCE(u.name,''),"
            "COALESCE(u.alias,''),COALESCE(u.pin,0),a.mode,a.zone,a.group_id,COALESCE(a.zone2,0),"
            "COALESCE(a.patrol,0),COALESCE(a.fp_card_omit,0),COALESCE(a.card_fp_omit,0),"
            "COALESCE(a.expire_enable,0),COALESCE(a.guest,0),COALESCE(a.pwd_change,0),"
            "COALESCE(a.antipassback,0),COALESCE(a.expire_y,0),COALESCE(a.expire_m,0),"
            "COALESCE(a.expire_d,0),u.employment_status,COALESCE(u.employment_end,''),"
            "COALESCE(u.employment_start,''),COALESCE(u.lift_floors,''),u.person_kind FROM users u "
            "LEFT JOIN user_roveva a ON a.user_no=u.user_no ORDER BY u.user_no"));
    std::string rows;
    const bool show_pin = holds(r.session, "people");
    // Each row starts with a brace, so rows is empty only before the first one and no leading
    // comma appears. With no users the answer is an empty array.
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      if (!rows.empty()) rows += ',';
      rows += person_row_json(row, show_pin);
    }));
    return "[" + rows + "]";
  }();
  if (!body) return db_error_response(body);
  return ok_json(*body);
}

// Builds the filter that page and selection share, so the same parameters match the same people in
// both. An empty or missing employment, roveva or sort leaves the default in PeopleQuery. A
// missing or unreadable number becomes 0, so from=abc acts like from=0.
db::PeopleQuery query_of(const ApiRequest& r, const QueryMap& q) {
  db::PeopleQuery p;
  // What may be shown comes from the session's permissions and not from a request parameter.
  p.show_pin = holds(r.session, "people");
  p.reminders = holds(r.session, "roveva");
  p.search = form_text(q, "q");
  if (auto e = form_text(q, "employment"); !e.empty()) p.status = e;
  if (auto a = form_text(q, "roveva"); !a.empty()) p.access = a;
  p.user_no_from = people::whole_number(form_text(q, "from")).value_or(0);
  p.user_no_to = people::whole_number(form_text(q, "to")).value_or(0);
  p.department_id = people::whole_number(form_text(q, "dept")).value_or(0);
  p.department_ids = form_text(q, "depts");
  if (auto s = form_text(q, "sort"); !s.empty()) p.sort = s;
  p.descending = form_text(q, "desc") == "1";
  return p;
}

ApiResponse page(const ApiRequest& r) {
  const auto q = parse_query(r.query);
  auto p = query_of(r, q);
  auto n = people::whole_number(form_text(q, "page"));
  // A missing, unreadable or too small page number falls back to the first page: page=0 and page=x
  // both give the pair (1, 100).
  p.paging = std::pair<std::int64_t, std::int64_t>(n && *n >= 1 ? *n : 1, 100);
  auto body = db::list_people(r.connection, p);
  if (!body) return db_error_response(body);
  return ok_json(*body);
}

// Runs the same query as page but sets no paging, then reduces the JSON answer to the user
// numbers. Three matches 3, 7 and 12 give a total of 3 and the list 3,7,12.
ApiResponse selection(const ApiRequest& r) {
  if (!holds(r.session, "people") && !holds(r.session, "roveva"))
    return json_forbidden("需要管理者權限");
  auto p = query_of(r, parse_query(r.query));
  // These override what query_of took from the request and session, so the numbers are asked for
  // in ascending order whatever sort the caller sent.
  p.sort = "user_no";
  p.descending = false;
  p.reminders = false;
  auto body = db::list_people(r.connection, p);
  if (!body) return db_error_response(body);
  // Parsing with exceptions turned off yields a discarded value on bad input. That is not an
  // object, so the loop is skipped and the count stays 0.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  std::string nos;
  std::size_t count = 0;
  if (doc.is_object() && doc["users"].is_array())
    for (const auto& u : doc["users"]) {
      if (count++ > 0) nos += ',';
      nos += std::to_string(u.value("user_no", 0));
    }
  return ok_json(fmt::format(R"({{"ok":true,"total":{},"user_nos":[{}]}})", count, nos));
}

ApiResponse summary(const ApiRequest& r) {
  auto total = r.connection.query_value<std::int64_t>("SELECT COUNT(*) FROM users");
  if (!total) return db_error_response(fail(total.error()));
  return ok_json(fmt::format("{{\"ok\":true,\"total\":{}}}", *total));
}

// The permission is checked before the number is read. A bad number is refused with status 200 and
// ok false, and only database failures go through db_error_response.
ApiResponse profile(const ApiRequest& r) {
  if (!holds(r.session, "people")) return json_forbidden("需要人員權限");
  auto n = people::whole_number(form_text(parse_query(r.query), "user_no"));
  if (!n) return refusal("人員編號無效");
  auto body = [&]() -> Result<std::string> {
    // Both parts start as the JSON word null and keep it when their query finds no row, so a
    // person without a profile or an assignment still gets a full answer.
    std::string prof = "null", assignment = "null";
    {
      // The inner scope ends this statement before the next query and lets the next block reuse
      // the names st and row.
      VEKO_TRY_ASSIGN(auto st,
                      r.connection.prepare("SELECT gender,birthday,national_id,phone,email,address,"
                                           "car_no FROM legacy_user_profiles WHERE user_no=?1"));
      st.bind_all(*n);
      VEKO_TRY_ASSIGN(bool row, st.step());
      // Gender is a number in the table but is sent as a string: a stored 1 becomes "1", and NULL
      // stays an unquoted null.
      if (row)
        prof = fmt::format(
            R"({{"gender":{},"birthday":{},"national_id":{},"phone":{},"email":{},"address":{},"car_no":{}}})",
            st.is_null(0) ? std::string("null") : fmt::format("\"{}\"", st.int64(0)),
            opt_text_json(st, 1), opt_text_json(st, 2), opt_text_json(st, 3), opt_text_json(st, 4),
            opt_text_json(st, 5), opt_text_json(st, 6));
    }
    {
      // Assignments hang on the identity and not on the user number, so the join translates
      // between them. A retired identity is passed over, which keeps an earlier holder's
      // assignment from showing under the same number.
      VEKO_TRY_ASSIGN(
          auto st,
          r.connection.prepare("SELECT a.department_id,a.position_id,a.effective_from FROM "
                               "hr_person_assignments a JOIN person_identity p ON p.id=a.person_id "
                               "WHERE p.user_no=?1 AND p.retired_at IS NULL"));
      st.bind_all(*n);
      VEKO_TRY_ASSIGN(bool row, st.step());
      if (row)
        assignment = fmt::format(R"({{"department_id":{},"position_id":{},"effective_from":{}}})",
                                 opt_number(st, 0), opt_number(st, 1), text_json(st, 2));
    }
    // Serves both lists below, so each query must select id, name and active in that order. Any
    // nonzero active becomes true.
    auto rows = [&](const char* sql) -> Result<std::string> {
      VEKO_TRY_ASSIGN(auto st, r.connection.prepare(sql));
      std::string out;
      VEKO_TRY(st.each_row([&](db::Statement& row) {
        if (!out.empty()) out += ',';
        out += fmt::format(R"({{"id":{},"name":{},"active":{}}})", row.int64(0), text_json(row, 1),
                           row.int64(2) != 0);
      }));
      return out;
    };
    // Inactive entries are included after the active ones, so an assignment that points to one can
    // still be matched to its name.
    VEKO_TRY_ASSIGN(auto depts,
                    rows("SELECT id,name,active FROM hr_departments ORDER BY active DESC,"
                         "name COLLATE NOCASE"));
    VEKO_TRY_ASSIGN(auto positions,
                    rows("SELECT id,name,active FROM hr_positions ORDER BY active DESC,"
                         "name COLLATE NOCASE"));
    return fmt::format(
        R"({{"ok":true,"profile":{},"assignment":{},"departments":[{}],"positions":[{}]}})", prof,
        assignment, depts, positions);
  }();
  if (!body) return db_error_response(body);
  return ok_json(*body);
}

// An invalid number and a database error give the same answer, status 200 with ok false and an
// empty history. A person without changes gets ok true and an empty history instead.
ApiResponse employment_history(const ApiRequest& r) {
  constexpr const char* kNone = R"({"ok":false,"history":[]})";
  auto n = people::whole_number(form_text(parse_query(r.query), "user_no"));
  if (!n) return ok_json(kNone);
  auto body = [&]() -> Result<std::string> {
    // Ordering by descending id puts the newest change first, so the limit drops the oldest ones
    // once there are more than 50.
    VEKO_TRY_ASSIGN(
        auto st,
        r.connection.prepare(
            "SELECT COALESCE(old_status,''),new_status,COALESCE(old_start,''),"
            "COALESCE(new_start,''),COALESCE(old_end,''),COALESCE(new_end,''),changed_by,"
            "changed_at FROM employment_history WHERE user_no=?1 ORDER BY id DESC LIMIT 50"));
    st.bind_all(*n);
    std::string rows;
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      if (!rows.empty()) rows += ',';
      rows += fmt::format(
          R"({{"old_status":{},"new_status":{},"old_start":{},"new_start":{},"old_end":{},"new_end":{},"actor":{},"at":{}}})",
          text_json(row, 0), text_json(row, 1), text_json(row, 2), text_json(row, 3),
          text_json(row, 4), text_json(row, 5), text_json(row, 6), text_json(row, 7));
    }));
    return fmt::format(R"({{"ok":true,"history":[{}]}})", rows);
  }();
  if (!body) return ok_json(kNone);
  return ok_json(*body);
}

}  // namespace

// Paths are compared whole, so the order of the tests does not matter. An empty answer means the
// request is not one of these.
RouteAnswer people_lists(const ApiRequest& r) {
  if (r.method != "GET") return std::nullopt;
  if (r.path == "/api/users") return all_users(r);
  if (r.path == "/api/users/page") return page(r);
  if (r.path == "/api/users/selection") return selection(r);
  if (r.path == "/api/users/summary") return summary(r);
  if (r.path == "/api/people/profile") return profile(r);
  if (r.path == "/api/user/employment-history") return employment_history(r);
  return std::nullopt;
}

}  // namespace veko::web::people_routes
