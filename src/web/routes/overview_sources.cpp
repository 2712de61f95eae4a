#include "web/routes/overview_sources.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "attendance_requests/approver_graph.h"
#include "attendance_requests/corrections.h"
#include "attendance_requests/overtime.h"
#include "attendance_requests/queue_inbox.h"
#include "attendance_requests/queue_inbox_queue.h"
#include "attendance_requests/request_lists.h"
#include "attendance_requests/stuck.h"
#include "attendance_roster/daily_page.h"
#include "attendance_roster/day_roster.h"
#include "attendance_workbench/eval_context.h"
#include "clock/datetime_text.h"
#include "db/request_context.h"
#include "db/request_workflows.h"
#include "db/request_workflows_steps.h"
#include "todos/inputs.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/device_sync.h"
#include "web/routes/fingerprint_routes.h"

namespace veko::web {
namespace {

namespace rq = veko::requests;
using nlohmann::json;

std::string text_of(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The service answers a bare list; the builder also needs the overdue rule it used.
Result<std::string> stuck_requests(db::Connection& conn) {
  VEKO_TRY_ASSIGN(json rows, rq::stuck_requests(conn));
  VEKO_TRY_ASSIGN(int days, db::approval_overdue_days_setting(conn));
  return text_of(json{{"ok", true}, {"overdue_days", days}, {"rows", std::move(rows)}});
}

// The approver queue page as GET /api/attendance/manager/queue answers it; the
// filter is the queue's kind filter.
Result<std::string> approver_queue(db::Connection& conn, std::int64_t account, std::int64_t page,
                                   std::string_view filter) {
  VEKO_TRY_ASSIGN(json doc, rq::inbox_item_details(conn, account, page, filter, ""));
  return text_of(doc);
}

// The manager's own team only: a manager without the attendance area must not
// see the rest of the staff through the to-do list.
Result<std::vector<std::string>> team_review_rows(db::Connection& conn, std::int64_t account, std::string_view date) {
  attendance_workbench::EvalScope scope;
  const auto day = parse_ymd(date);
  if (!day || date.size() != 10) return fail("日期格式請使用 YYYY-MM-DD");
  auto ctx = attendance_workbench::new_eval_context(conn, *day, *day);
  attendance_roster::RosterQuery q;
  q.date = std::string(date);
  q.row_filter = "review";
  q.all_rows = true;
  q.team_account = account;
  VEKO_TRY_ASSIGN(auto page, attendance_roster::day_roster(conn, ctx, q));
  std::vector<std::string> rows;
  rows.reserve(page.rows.size());
  for (const json& row : page.rows) rows.push_back(text_of(row));
  return rows;
}

Result<std::string> daily_page(db::Connection& conn, const todos::DailyPageQuery& q) {
  return attendance_roster::daily_board_page(conn, q.date, q.search, q.filter,
                                             static_cast<std::size_t>(std::max<std::int64_t>(q.page, 1)), q.manager,
                                             q.close);
}

Result<std::string> own_request_lists(db::Connection& conn, std::uint32_t user_no) {
  VEKO_TRY_ASSIGN(json doc, rq::list_leave_cancellations(conn, user_no));
  return text_of(doc);
}

// The stored stage of a pending request without a usable step, labelled with
// the person's approvers as the inbox labels it.
Result<std::optional<std::pair<std::int64_t, std::string>>> stage_label(db::Connection& conn, std::string_view kind,
                                                                        std::int64_t id) {
  using Staged = std::optional<std::pair<std::int64_t, std::string>>;
  if (kind == "leave_cancel") return Staged{};  // a cancellation has no stage of its own
  VEKO_TRY_ASSIGN(auto state, requests::load_request_stage(conn, kind, id));
  if (state.first != "pending") return Staged{};
  VEKO_TRY_ASSIGN(auto context, db::request_context(conn, kind, id));
  if (!context) return Staged{};
  VEKO_TRY_ASSIGN(auto approvers, rq::approvers_for_person(conn, context->user_no));
  VEKO_TRY_ASSIGN(auto names, db::account_display_name(conn, approvers));
  return Staged{{state.second, rq::request_stage_label(state.second, names)}};
}

// The person's own lists as GET /api/attendance/self/requests answers them,
// with each pending request's stage and whom it waits for; an overtime row
// carries its date as `date`, which the home card reads as `work_date`.
Result<std::string> pending_request_counts(db::Connection& conn, std::uint32_t user_no) {
  todos::TodoScope scope;
  scope.person = user_no;
  auto lists = todos::own_requests_input(conn, scope);
  if (!lists) return fail(lists.error());
  json doc = std::move(*lists);
  if (doc.is_object() && doc.contains("overtime") && doc["overtime"].is_array())
    for (json& row : doc["overtime"])
      if (row.is_object() && !row.contains("work_date") && row.contains("date")) row["work_date"] = row["date"];
  return text_of(doc);
}

}  // namespace

todos::TodoSources service_todo_sources() {
  todos::TodoSources s;
  s.people_sync_status = people_sync_status;
  s.fingerprint_jobs_json = fingerprint_jobs_json;
  s.stuck_requests = stuck_requests;
  s.inbox_item_details = approver_queue;
  s.list_corrections = rq::list_corrections;
  s.list_overtime_requests = rq::list_overtime_requests;
  s.day_roster = team_review_rows;
  s.list_leave_cancellations = own_request_lists;
  s.request_waiting_text = rq::pending_step_label;
  s.load_request_stage = stage_label;
  s.daily_page_json = daily_page;
  s.person_month_days = [](db::Connection& conn, std::uint32_t user_no, std::string_view month) {
    return attendance_roster::person_month_days(conn, user_no, std::string(month));
  };
  s.pending_request_counts = pending_request_counts;
  s.manager_queue = [](db::Connection& conn, std::int64_t account, std::string_view filter, std::int64_t page) {
    return approver_queue(conn, account, page, filter);
  };
  return s;
}

}  // namespace veko::web
