// Punch corrections: filing and the staff list of a period (the review is the
// shared staff review). A correction never becomes a row of punches.
#include <fmt/format.h>

#include "attendance_policy/webhook_queue.h"
#include "attendance_requests/corrections.h"
#include "web/routes/attendance_helpers.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {

// The person is checked before a connection is opened, and the filing runs in one immediate
// transaction, so a refusal leaves no row behind.
ApiResponse correction_create(const ApiRequest& r) {
  const QueryMap form = parse_query(r.body);
  const auto user_no = filing_user_no(r, form, "只能為本人提交補登申請");
  if (!user_no) return error_answer(user_no.error().message);
  const veko::requests::CorrectionFiling f{*user_no,          param(form, "work_date"), param(form, "punch_date"),
                                          param(form, "punch_time"), param(form, "kind"), param(form, "reason")};
  auto id = in_immediate(r, [&](db::Connection& c) { return veko::requests::file_punch_correction(c, f, r.session.id); });
  if (!id) return message_answer(false, id.error().message);
  // Reached only after the commit, because in_immediate returns an id only then; the push and the
  // notification therefore never name a correction that was rolled back.
  after_request_change(r, "correction", *id);
  attendance_policy::enqueue_request_notification(
      r.database_path, "correction_submit", "新補登打卡申請",
      fmt::format("人員 #{} 申請補登 {}（申請編號 #{}）", *user_no, f.work_date, *id));
  return ok_json(nlohmann::json{{"ok", true}, {"id", *id}, {"msg", "補登申請已送出，等待管理者覆核"}});
}

// A failed list keeps status 200 here, so a client has to read the ok field of the body to notice
// it.
ApiResponse correction_list(const ApiRequest& r) { return range_list(r, veko::requests::list_corrections, "200 OK"); }

}  // namespace veko::web::requests
