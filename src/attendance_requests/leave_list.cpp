/*
 * Builds the JSON list of leave requests that touch a date range. list_leave_requests reads the
 * rows into memory first, then adds what the main query lacks: labels, dates cancelled in part
 * and, for pending rows, whom they wait for. Cancelled dates come from one query for all listed
 * ids, while the waiting label is looked up per pending row against one shared approver graph. A
 * failed cancellation, graph or waiting lookup fails the whole list.
 */
#include "attendance_requests/leave_list.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attendance_requests/leave_requests.h"
#include "attendance_requests/queue_inbox.h"
#include "clock/date_list.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"
#include "db/request_workflows_steps.h"
#include "leave_types/leave_types.h"

namespace veko::requests {

Result<void> validate_list_range(std::string_view from, std::string_view to) {
  auto a = parse_ymd(from);
  auto b = parse_ymd(to);
  if (!a || !b) return fail("日期格式請使用 YYYY-MM-DD");
  if (*b < *a) return fail("結束日期不可早於開始日期");
  // The limit applies to the difference of the bounds: 2025-01-01 to 2026-01-02 is 366 days apart
  // and passes, though it spans 367 dates.
  if (b->days - a->days > 366) return fail("查詢區間最多 366 天");
  return {};
}

// Leaves without an approved partial cancellation get no entry in the map. Dates follow the order
// of the cancellations, not of the calendar, and repeats are kept.
Result<std::map<std::int64_t, std::vector<std::string>>> cancelled_dates_by_leave(db::Connection& conn,
                                                                                  const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, std::vector<std::string>> out;
  if (ids.empty()) return out;
  std::string list;
  for (std::int64_t id : ids) list += fmt::format("{}{}", list.empty() ? "" : ",", id);
  // The ids are integers from our own query, written into the IN list.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format("SELECT leave_request_id,cancel_dates FROM "
                                                    "attendance_leave_cancellations WHERE leave_request_id IN ({}) "
                                                    "AND status='approved' AND cancel_dates<>'' ORDER BY id",
                                                    list)));
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    auto& dates = out[r.int64(0)];
    for (auto& d : parse_date_list(r.text(1))) dates.push_back(std::move(d));
  }));
  return out;
}

Result<std::optional<std::string>> request_waiting_label(db::Connection& conn, const ApproverGraph& graph,
                                                         std::string_view kind, std::int64_t request_id) {
  VEKO_TRY_ASSIGN(auto step, db::active_request_step(conn, kind, request_id));
  if (!step) return std::optional<std::string>{};
  VEKO_TRY_ASSIGN(auto context, request_context(conn, kind, request_id));
  if (!context) return std::optional<std::string>{};
  // Counts steps in every state, finished ones too, as the total for the label.
  VEKO_TRY_ASSIGN(auto total, conn.query_value<std::int64_t>(
                                  "SELECT COUNT(*) FROM attendance_request_steps WHERE kind=?1 AND request_id=?2", kind,
                                  request_id));
  auto signers = graph.step_signers(*step, *context);
  // Takes the applicant's own accounts out of the signers shown, so a request is not listed as
  // waiting for its applicant. An account the graph does not know stays in.
  std::erase_if(signers.accounts, [&](std::int64_t a) {
    auto it = graph.accounts.find(a);
    return it != graph.accounts.end() && it->second.user_no == context->user_no;
  });
  return std::optional<std::string>(step_status_label(signers.effective_kind, *step, graph.account_names(signers.accounts),
                                                      static_cast<std::size_t>(total)));
}

Result<std::string> list_leave_requests(db::Connection& conn, std::string_view from, std::string_view to) {
  VEKO_TRY(validate_list_range(from, to));
  // Two ranges touch when each starts no later than the other ends, so a leave of 28 March to 2
  // April is listed for April. Pending rows sort first, so the 500-row limit cuts decided ones
  // before them. The LEFT JOINs keep a leave whose user or account row is missing, with an empty
  // name.
  const std::string sql = fmt::format(
      "SELECT l.id,l.user_no,COALESCE(u.name,''),l.start_date,l.end_date,l.leave_type,l.duration_kind,l.part,"
      "l.start_time,l.end_time,l.reason,l.status,COALESCE(req.username,''),COALESCE(rev.username,''),l.review_note,"
      "l.created_at,COALESCE(l.reviewed_at,''),l.stage,l.trip_location,COALESCE((SELECT lt.category FROM "
      "attendance_leave_types lt WHERE lt.code=l.leave_type),'leave') FROM attendance_leave_requests l LEFT JOIN "
      "users u ON u.user_no=l.user_no LEFT JOIN auth_accounts req ON req.id=l.requested_by LEFT JOIN auth_accounts "
      "rev ON rev.id=l.reviewed_by WHERE l.start_date<=?2 AND l.end_date>=?1 AND {} ORDER BY CASE l.status WHEN "
      "'pending' THEN 0 WHEN 'approved' THEN 1 ELSE 2 END,l.start_date DESC,l.id DESC LIMIT 500",
      db::active_person_row_filter("l"));
  std::vector<nlohmann::json> rows;
  std::vector<std::int64_t> ids;
  {
    // The block destroys this statement before the follow-up queries run on the same connection;
    // they work from the copied ids and rows.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    st.bind_all(from, to);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      ids.push_back(r.int64(0));
      rows.push_back({{"id", r.int64(0)},          {"user_no", r.int64(1)},       {"name", r.text(2)},
                      {"start_date", r.text(3)},   {"end_date", r.text(4)},       {"leave_type", r.text(5)},
                      {"duration_kind", r.text(6)}, {"part", r.text(7)},          {"start_time", r.text(8)},
                      {"end_time", r.text(9)},     {"reason", r.text(10)},        {"status", r.text(11)},
                      {"requester", r.text(12)},   {"reviewer", r.text(13)},      {"review_note", r.text(14)},
                      {"created_at", r.text(15)},  {"reviewed_at", r.text(16)},   {"stage", r.int64(17)},
                      {"trip_location", r.text(18)}, {"category", r.text(19)}});
    }));
  }
  VEKO_TRY_ASSIGN(auto cancelled, cancelled_dates_by_leave(conn, ids));
  // Built on the first pending row and reused, so a list without pending requests never loads it.
  std::optional<ApproverGraph> graph;
  for (auto& row : rows) {
    const auto id = row["id"].get<std::int64_t>();
    const auto label = leave_types::leave_type_label(conn, row["leave_type"].get<std::string>());
    row["leave_label"] = label;
    row["detail"] = format_leave_span_label(label, row["duration_kind"].get<std::string>(), row["part"].get<std::string>(),
                                      row["start_time"].get<std::string>(), row["end_time"].get<std::string>());
    row["cancelled_dates"] = cancelled.contains(id) ? cancelled[id] : std::vector<std::string>{};
    // Stays null for decided requests and for pending ones without an active step or context.
    row["waiting"] = nullptr;
    if (row["status"] == "pending") {
      if (!graph) {
        VEKO_TRY_ASSIGN(auto g, approver_graph(conn));
        graph = std::move(g);
      }
      VEKO_TRY_ASSIGN(auto waiting, request_waiting_label(conn, *graph, "leave", id));
      if (waiting) row["waiting"] = *waiting;
    }
  }
  nlohmann::json out{{"ok", true}, {"from", from}, {"to", to}, {"rows", rows}};
  return out.dump();
}

}  // namespace veko::requests
