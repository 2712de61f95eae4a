// Overtime on the staff and applicant side: filing, the staff list, and the
// import (preview, apply, whole-batch revoke, batch list), which only
// attendance staff may use. The review is the shared staff review.
#include <fmt/format.h>

#include "attendance_policy/webhook_queue.h"
#include "attendance_requests/overtime.h"
#include "attendance_requests/overtime_import.h"
#include "db/request_caches.h"
#include "web/routes/attendance_helpers.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

namespace rq = veko::requests;
using nlohmann::json;

// The router admits only staff to these paths; the arms refuse everyone else too.
std::optional<ApiResponse> import_gate(const ApiRequest& r) {
  // An empty optional lets the caller go on. A filled one is the finished refusal, which the
  // import arms return before they read the body or open a connection.
  if (holds(r.session, "attendance")) return std::nullopt;
  return json_forbidden("只有考勤人員可以匯入加班");
}

// Keeps a field that was not sent apart from one sent empty: a missing key gives nullopt, a key
// with an empty value gives a filled optional holding empty text.
std::optional<std::string> optional_param(const QueryMap& form, std::string_view key) {
  if (auto it = form.find(key); it != form.end()) return it->second;
  return std::nullopt;
}

}  // namespace

// Files one request. filing_user_no settles whom the account may file for before anything is
// written, and the later steps need the id that the filing returns, so they cannot move ahead of
// it.
ApiResponse overtime_create(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const auto user_no = filing_user_no(r, form, "只能為本人提交加班申請");
  if (!user_no) return error_answer(user_no.error().message);
  // The values are matched to the members of OvertimeFiling by position. Two of the text fields
  // swapped would still compile, so keep them in the order of the struct.
  const rq::OvertimeFiling filing{*user_no,
                                  param(form, "work_date"),
                                  param(form, "start_time"),
                                  param(form, "end_time"),
                                  param(form, "reason"),
                                  optional_param(form, "apply_timing"),
                                  optional_param(form, "pay_type")};
  auto filed = in_immediate(r, [&](db::Connection& c) { return rq::file_overtime_request(c, filing, r.session.id); });
  if (!filed) return error_answer(filed.error().message);
  after_request_change(r, "overtime", filed->id);
  // Queued only after in_immediate has returned success, so a refused filing sends no message.
  attendance_policy::enqueue_request_notification(
      r.database_path, "overtime_submit", "新加班申請",
      fmt::format("人員 #{} 申請 {} {}–{} 加班（申請編號 #{}）", *user_no, filing.work_date, filing.start_time,
                  filing.end_time, filed->id));
  // The ot_cap key is present in each successful answer, as a summary or as null, so a reader need
  // not test whether it exists.
  return ok_json(json{{"ok", true},
                      {"id", filed->id},
                      {"msg", filed->msg},
                      {"month_hours", filed->month_hours},
                      {"three_month_hours", filed->three_month_hours},
                      {"cap_warning", filed->cap_warning},
                      {"ot_cap", filed->ot_cap ? rq::overtime_quota_summary(*filed->ot_cap) : json(nullptr)}});
}

ApiResponse overtime_list(const ApiRequest& r) { return range_list(r, rq::list_overtime_requests, "200 OK"); }

// Works on a plain connection and drops no caches, unlike the apply and revoke arms. The document
// comes back as ready JSON text and is passed on unchanged.
ApiResponse overtime_import_preview(const ApiRequest& r) {
  if (auto refused = import_gate(r)) return *refused;
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  auto doc = rq::preview_overtime_import(*conn, param(parse_query(r.body), "csv"));
  if (!doc) return message_answer(false, doc.error().message);
  return json_answer("200 OK", std::move(*doc));
}

// Takes the CSV text itself, not a handle to an earlier preview, so the import depends only on the
// body of this request.
ApiResponse overtime_import_apply(const ApiRequest& r) {
  if (auto refused = import_gate(r)) return *refused;
  const std::string csv = param(parse_query(r.body), "csv");
  auto done = in_immediate(r, [&](db::Connection& c) { return rq::apply_overtime_import(c, csv, r.session.id); });
  if (!done) return message_answer(false, done.error().message);
  // An import has no single request id to hand to after_request_change, so the caches of the
  // database are dropped directly.
  db::invalidate_db_caches(r.database_path);
  return ok_json(json{{"ok", true}, {"batch", done->batch}, {"count", done->count}, {"msg", done->msg}});
}

// Works on a whole batch by its name; there is no way here to name a single row of it.
ApiResponse overtime_import_revoke(const ApiRequest& r) {
  if (auto refused = import_gate(r)) return *refused;
  const std::string batch = param(parse_query(r.body), "batch");
  auto done = in_immediate(r, [&](db::Connection& c) { return rq::revoke_overtime_import(c, batch, r.session.id); });
  if (!done) return message_answer(false, done.error().message);
  db::invalidate_db_caches(r.database_path);
  return ok_json(json{{"ok", true}, {"count", done->count}, {"msg", done->msg}});
}

// Failures are answered with message_answer, as in the other import arms, while overtime_create
// uses error_answer.
ApiResponse overtime_import_batches(const ApiRequest& r) {
  if (auto refused = import_gate(r)) return *refused;
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  auto doc = rq::overtime_import_batches(*conn);
  if (!doc) return message_answer(false, doc.error().message);
  return json_answer("200 OK", std::move(*doc));
}

}  // namespace veko::web::requests
