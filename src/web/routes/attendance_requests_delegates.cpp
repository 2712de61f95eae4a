// The staff who can cover for a leave: everyone in service with their
// department, whether they can sign in, and, for a given period, whether they
// are on leave themselves and how many leaves already name them as deputy.
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

using nlohmann::json;

// An empty ?1 means no period: on_leave is then 0 and the count is 0. DISTINCT is needed because
// the join yields one row per leave day, so a three-day leave inside the period counts once. The
// LEFT JOINs keep staff who have no person record or department, with "" as the department name.
// Both pending and approved leaves count.
constexpr std::string_view kCandidates =
    "SELECT u.user_no,COALESCE(u.name,''),COALESCE(d.name,''),"
    "EXISTS(SELECT 1 FROM auth_account_people ap JOIN auth_accounts a ON a.id=ap.account_id AND a.enabled=1 "
    "WHERE ap.user_no=u.user_no),"
    "?1<>'' AND EXISTS(SELECT 1 FROM attendance_leave_days ld JOIN attendance_leave_requests l ON "
    "l.id=ld.request_id WHERE ld.user_no=u.user_no AND l.status IN ('pending','approved') AND "
    "ld.work_date BETWEEN ?1 AND ?2),"
    "CASE WHEN ?1='' THEN 0 ELSE (SELECT COUNT(DISTINCT l.id) FROM attendance_leave_requests l JOIN person_identity "
    "pi ON pi.id=l.delegate_person_id JOIN attendance_leave_days ld ON ld.request_id=l.id WHERE "
    "pi.user_no=u.user_no AND l.status IN ('pending','approved') AND ld.work_date BETWEEN ?1 AND ?2) END "
    "FROM users u LEFT JOIN person_identity p ON p.user_no=u.user_no AND p.retired_at IS NULL "
    "LEFT JOIN hr_person_assignments h ON h.person_id=p.id LEFT JOIN hr_departments d ON d.id=h.department_id "
    "WHERE u.employment_status IN ('active','leave_pending') AND u.person_kind='staff' "
    "ORDER BY COALESCE(d.name,''),u.name,u.user_no";

// Columns are read by position, so the order of the SELECT list and the indexes below must change
// together.
Result<json> candidates(db::Connection& conn, const std::string& from, const std::string& to) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(kCandidates));
  st.bind_all(from, to);
  json people = json::array();
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    people.push_back({{"user_no", r.int64(0)},
                      {"name", r.text(1)},
                      {"dept", r.text(2)},
                      {"has_login", r.int64(3) != 0},
                      {"on_leave", r.int64(4) != 0},
                      {"delegate_count", r.int64(5)}});
  }));
  return json{{"ok", true}, {"people", people}};
}

}  // namespace

ApiResponse delegate_candidates(const ApiRequest& r) {
  const QueryMap q = parse_query(r.query);
  const std::string from = query_date_value(q, "start_date");
  std::string to = query_date_value(q, "end_date");
  // A start date alone means a single day. An end date without a start has no effect, since the
  // query turns the period off when the start is empty.
  if (to.empty()) to = from;
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  auto doc = candidates(*conn, from, to);
  // A failed query goes through db_error_response, while a failed open above is answered as a
  // plain message.
  if (!doc) return db_error_response(fail(doc.error()));
  return ok_json(*doc);
}

}  // namespace veko::web::requests
