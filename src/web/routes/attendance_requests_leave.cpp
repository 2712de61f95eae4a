// Leave requests: filing, the preview of what a leave would deduct, withdrawal
// of any of the five kinds, and the staff list of a period.
#include <fmt/format.h>

#include "attendance_policy/webhook_queue.h"
#include "attendance_requests/leave_filing.h"
#include "attendance_requests/leave_list.h"
#include "attendance_requests/leave_validation.h"
#include "attendance_requests/ot_exempt.h"
#include "attendance_requests/overtime.h"
#include "attendance_requests/outing.h"
#include "db/request_caches.h"
#include "web/routes/attendance_helpers.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

namespace rq = veko::requests;
using nlohmann::json;

// Copies the form texts as they are; a missing key becomes "". Only the deputy's number is parsed
// here, and a malformed one becomes none, the same as when it is not given.
rq::LeaveFiling leave_filing_of(const QueryMap& form, std::int64_t user_no) {
  rq::LeaveFiling f;
  f.user_no = user_no;
  f.start_date = param(form, "start_date");
  f.end_date = param(form, "end_date");
  f.leave_type = param(form, "leave_type");
  f.duration_kind = param(form, "duration_kind");
  f.part = param(form, "part");
  f.start_time = param(form, "start_time");
  f.end_time = param(form, "end_time");
  f.reason = param(form, "reason");
  f.doc_no = param(form, "doc_no");
  f.delegate_external = param(form, "delegate_external");
  f.delegate_note = param(form, "delegate_note");
  f.trip_location = param(form, "trip_location");
  f.delegate_user_no = int_param(form, "delegate_user_no");
  f.attachments = param(form, "attachments");
  f.outing_id = param(form, "outing_id");
  return f;
}

// Runs inside the caller's transaction and picks the withdrawal by kind. own holds the person
// number of an account limited to itself and is empty for attendance staff; it is handed on
// unchanged.
Result<void> withdraw_in(db::Connection& conn, std::string_view kind, std::int64_t id, std::int64_t actor,
                         std::optional<std::int64_t> own) {
  if (kind == "leave") return rq::withdraw_leave_request(conn, id, actor, own);
  if (kind == "outing") return rq::withdraw_outing(conn, id, actor, own);
  if (kind == "ot_exempt") return rq::withdraw_ot_exemption(conn, id, actor, own);
  if (kind == "overtime") return rq::withdraw_overtime_request(conn, id, actor, own);
  if (kind == "correction") return rq::withdraw_punch_correction(conn, id, actor, own);
  // An unknown kind is an error, so the surrounding transaction ends without a commit.
  return fail("申請類別無效");
}

// The person a preview is for: staff may name anyone, others see their own.
std::optional<std::int64_t> preview_person(const ApiRequest& r, const QueryMap& q) {
  // A missing or malformed user_no does not fail: staff then fall through to their own person
  // below. For accounts without the permission the parameter is ignored.
  if (holds(r.session, "attendance"))
    if (auto n = int_param(q, "user_no")) return n;
  if (r.session.person_user_no) return static_cast<std::int64_t>(*r.session.person_user_no);
  return std::nullopt;
}

// ok stays true because the preview itself worked; can_submit false carries the refusal. A code is
// added only for messages that have one.
json refused_preview(std::string_view message) {
  json out{{"ok", true}, {"can_submit", false}, {"msg", message}};
  if (auto code = error_code_for_message(message)) out["code"] = *code;
  return out;
}

}  // namespace

// Filing, commit, cache drop with push, then notification: the last two steps rely on the id and
// label that the committed filing returned.
ApiResponse leave_create(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const auto user_no = filing_user_no(r, form, "只能為本人提交請假申請");
  if (!user_no) return error_answer(user_no.error().message);
  const rq::LeaveFiling filing = leave_filing_of(form, *user_no);
  auto filed = in_immediate(r, [&](db::Connection& c) { return rq::file_leave_request(c, filing, r.session.id); });
  if (!filed) return error_answer(filed.error().message);
  after_request_change(r, "leave", filed->id);
  attendance_policy::enqueue_request_notification(
      r.database_path, "leave_submit", "新請假申請",
      fmt::format("人員 #{} 申請 {}～{} {}（申請編號 #{}）", *user_no, filing.start_date, filing.end_date, filed->label,
                  filed->id));
  return ok_json(json{{"ok", true}, {"id", filed->id}, {"msg", "請假申請已送出"}});
}

// Only computes and answers; no transaction is opened here. It works in two stages, validation and
// then the deduction per day, and either can refuse.
ApiResponse leave_preview(const ApiRequest& r) {
  const QueryMap q = parse_query(r.query);
  const auto person = preview_person(r, q);
  if (!person) return message_answer(false, "此帳號沒有綁定人員");
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  const rq::LeaveInput input{*person,
                             param(q, "start_date"),
                             param(q, "end_date"),
                             param(q, "leave_type"),
                             param(q, "duration_kind"),
                             param(q, "part"),
                             param(q, "start_time"),
                             param(q, "end_time")};
  auto preview = rq::validate_leave_request(*conn, input);
  // Validation failed, so there are no figures to show and the answer carries the refusal alone.
  if (!preview) return ok_json(refused_preview(preview.error().message));
  auto days = rq::compute_leave_days(*conn, *person, input.leave_type, input.duration_kind, *preview);
  // A refusal at this second stage still gets the figures added below, because the validated
  // preview exists; the user sees the length of the leave along with the reason it cannot be
  // submitted.
  json out = days ? json{{"ok", true}, {"can_submit", true}, {"msg", ""}} : refused_preview(days.error().message);
  out["day_minutes"] = preview->day_minutes;
  out["total_units"] = preview->total_units;
  out["total_minutes"] = preview->total_minutes;
  out["work_days"] = preview->work_days;
  out["skipped_holidays"] = preview->skipped_holidays;
  out["calendar_days"] = preview->calendar_days;
  out["break_deducted_minutes"] = preview->break_deducted_minutes;
  return ok_json(out);
}

ApiResponse leave_withdraw(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  std::string kind = param(form, "kind");
  // A form without a kind withdraws a leave.
  if (kind.empty()) kind = "leave";
  // A missing or malformed id becomes 0 and is passed on to the withdrawal function.
  const std::int64_t id = int_param(form, "id").value_or(0);
  std::optional<std::int64_t> own;
  // An account limited to its own person always passes its number on, whatever else it holds. Any
  // other account needs the attendance permission and withdraws with own left empty.
  if (auto scope = self_scope_user_no(r.session)) {
    own = static_cast<std::int64_t>(*scope);
  } else if (!holds(r.session, "attendance")) {
    return error_answer("只能撤回自己的申請");
  }
  auto done = in_immediate(r, [&](db::Connection& c) { return withdraw_in(c, kind, id, r.session.id, own); });
  if (!done) return error_answer(done.error().message);
  // Only the caches are dropped after a withdrawal; unlike filing, no push message or notification
  // is queued here.
  db::invalidate_db_caches(r.database_path);
  return message_answer(true, "已撤回");
}

// Unlike the correction list, a failure here, including a bad period, is answered with status 400.
ApiResponse leave_list(const ApiRequest& r) { return range_list(r, rq::list_leave_requests, "400 Bad Request"); }

}  // namespace veko::web::requests
