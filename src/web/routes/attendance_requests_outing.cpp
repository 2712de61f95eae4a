// Outings and after-hours exemptions on the staff side: the monthly lists and
// the voiding of an approved exemption (their reviews are the shared staff
// review).
#include "attendance_requests/ot_exempt.h"
#include "attendance_requests/outing.h"
#include "clock/datetime_text.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

namespace rq = veko::requests;

// Serves two monthly lists and the voiding of one exemption. Both lists go through month_list,
// which checks the month, opens a connection and sends on the text from the list function it was
// given. A query without a month falls back to the first seven characters of today_text(). The
// voiding runs its self-review check and the cancellation on one connection inside in_immediate,
// and calls after_request_change only once that has succeeded.
std::string list_month(const ApiRequest& r) {
  std::string month = param(parse_query(r.query), "month");
  return month.empty() ? today_text().substr(0, 7) : month;
}

ApiResponse month_list(const ApiRequest& r, Result<std::string> (*list)(db::Connection&, std::string_view)) {
  const std::string month = list_month(r);
  // Checked before the connection is opened, so a malformed month costs no database work.
  if (auto checked = parse_year_month(month); !checked) return error_answer(checked.error().message);
  auto conn = open_request_db(r);
  if (!conn) return error_answer(conn.error().message);
  auto rows = list(*conn, month);
  if (!rows) return error_answer(rows.error().message);
  return json_answer("200 OK", std::move(*rows));
}

}  // namespace

ApiResponse outing_list(const ApiRequest& r) { return month_list(r, rq::list_outings); }
ApiResponse ot_exempt_list(const ApiRequest& r) { return month_list(r, rq::list_ot_exemptions); }

ApiResponse ot_exempt_cancel(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const auto id = int_param(form, "id");
  if (!id) return error_answer("申請編號無效");
  const std::string note = param(form, "note");
  auto done = in_immediate(r, [&](db::Connection& c) -> Result<std::string> {
    // The check is asked for with "approved", where the staff reviews pass "pending", because an
    // exemption to be voided has already been decided.
    VEKO_TRY_ASSIGN(bool self, check_self_review(c, r.session, "ot_exempt", *id, "approved"));
    return rq::cancel_after_hours_exemption(c, *id, r.session.id, note, self);
  });
  if (!done) return error_answer(done.error().message);
  after_request_change(r, "ot_exempt", *id);
  return message_answer(true, *done);
}

}  // namespace veko::web::requests
