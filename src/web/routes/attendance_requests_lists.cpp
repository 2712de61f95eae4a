// The request lists: the approver's queue, the staff inbox of every waiting
// request and the signed-in person's own requests.
#include <charconv>

#include "attendance_requests/queue_inbox.h"
#include "attendance_requests/queue_inbox_queue.h"
#include "attendance_requests/request_lists.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

namespace rq = veko::requests;

// Falls back to page 1 instead of failing. The type is unsigned and the text is not trimmed, so
// "-1", " 2" and 5000000000 all give 1, while "0" is returned as 0.
std::int64_t page_of(const QueryMap& q) {
  const std::string text = param(q, "page");
  std::uint32_t page = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return page;
}

// A filter left empty in the query means no restriction, which the list functions receive as the
// word "all".
std::string or_all(std::string value) { return value.empty() ? "all" : value; }

}  // namespace

ApiResponse manager_queue(const ApiRequest& r) {
  const QueryMap q = parse_query(r.query);
  auto conn = open_request_db(r);
  if (!conn) return db_error_response(fail(conn.error()));
  // The signed-in account's id goes into the query, unlike the inbox below, which passes only the
  // filters.
  auto doc = rq::inbox_item_details(*conn, r.session.id, page_of(q), or_all(param(q, "kind")), param(q, "q"));
  if (!doc) return db_error_response(fail(doc.error()));
  return ok_json(*doc);
}

// Every failure, from opening the database to the query itself, is answered as a bad request.
ApiResponse request_inbox(const ApiRequest& r) {
  const QueryMap q = parse_query(r.query);
  rq::InboxQuery query;
  query.page = page_of(q);
  query.kind = or_all(param(q, "kind"));
  query.stage = or_all(param(q, "stage"));
  query.month = param(q, "month");
  query.q = param(q, "q");
  auto conn = open_request_db(r);
  if (!conn) return json_bad_request(conn.error().message);
  auto doc = rq::inbox_rows(*conn, query);
  if (!doc) return json_bad_request(doc.error().message);
  return ok_json(*doc);
}

ApiResponse self_requests(const ApiRequest& r) {
  // This check must stay first, as person_user_no is dereferenced below without another test.
  if (!r.session.person_user_no) return json_forbidden("此帳號尚未綁定員工");
  auto unavailable = [](const Error& e) { return json_answer("503 Service Unavailable", json_message(false, e.message)); };
  auto conn = open_request_db(r);
  if (!conn) return unavailable(conn.error());
  auto doc = rq::list_leave_cancellations(*conn, *r.session.person_user_no);
  if (!doc) return unavailable(doc.error());
  return ok_json(*doc);
}

}  // namespace veko::web::requests
