// The staff list of overtime requests with each row's cap and legal-hour
// figures, counted from one preload of the months around the range.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attendance_requests/overtime.h"
#include "attendance_requests/queue_inbox.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"

namespace veko::requests {
namespace {

// Both bounds are inclusive and compared as text, which works because YYYY-MM-DD sorts by date.
// The left joins keep a request whose person, requester or reviewer row is missing, and COALESCE
// turns those columns into empty strings. Pending rows come first, then approved, then the rest,
// newest work date first within each. LIMIT 500 cuts after that order, so a wide range loses its
// rejected and older rows before its pending ones.
Result<nlohmann::json> rows_of_range(db::Connection& conn, std::string_view from, std::string_view to) {
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT o.id,o.user_no,COALESCE(u.name,''),o.work_date,o.start_time,o.end_time,o.reason,"
                               "o.status,COALESCE(req.username,''),COALESCE(rev.username,''),o.review_note,o.created_at,"
                               "COALESCE(o.reviewed_at,''),o.stage,o.apply_timing,o.pay_type FROM "
                               "attendance_overtime_requests o LEFT JOIN users u ON u.user_no=o.user_no LEFT JOIN "
                               "auth_accounts req ON req.id=o.requested_by LEFT JOIN auth_accounts rev ON "
                               "rev.id=o.reviewed_by WHERE o.work_date>=?1 AND o.work_date<=?2 AND " +
                               db::active_person_row_filter("o") +
                               " ORDER BY CASE o.status WHEN 'pending' THEN 0 WHEN 'approved' THEN 1 ELSE 2 END,"
                               "o.work_date DESC,o.id DESC LIMIT 500"));
  st.bind_all(from, to);
  nlohmann::json rows = nlohmann::json::array();
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    rows.push_back({{"id", r.int64(0)},         {"user_no", r.int64(1)},     {"name", r.text(2)},
                    {"work_date", r.text(3)},   {"start_time", r.text(4)},   {"end_time", r.text(5)},
                    {"reason", r.text(6)},      {"status", r.text(7)},       {"requester", r.text(8)},
                    {"reviewer", r.text(9)},    {"review_note", r.text(10)}, {"created_at", r.text(11)},
                    {"reviewed_at", r.text(12)}, {"stage", r.int64(13)},     {"apply_timing", r.text(14)},
                    {"pay_type", r.text(15)}});
  }));
  return rows;
}

// The figures of one row; a failed computation shows 0 hours and no warning.
Result<void> add_figures(OvertimeCapContext& ctx, db::Connection& conn, nlohmann::json& row) {
  const std::int64_t user_no = row["user_no"].get<std::int64_t>();
  const std::string date = row["work_date"].get<std::string>(), status = row["status"].get<std::string>();
  const std::string start = row["start_time"].get<std::string>(), end = row["end_time"].get<std::string>();
  const auto a = overtime_clock_minutes(start), b = overtime_clock_minutes(end);
  row["minutes"] = overtime_span_minutes(start, end).value_or(0);
  // An end that is not later than the start, such as 22:00 to 02:00 or two equal times, counts as
  // running into the next day. A time that does not parse leaves the flag false.
  row["cross_midnight"] = a && b && *b <= *a;
  const auto legal = overtime_legal_limits(ctx, conn, user_no, date).value_or(LegalOvertimeHours{});
  row["month_hours"] = hours_2dp(legal.month_hours);
  row["three_month_hours"] = hours_2dp(legal.three_month_hours);
  row["cap_warning"] = legal.warning;
  // Set to null first so that the key is present in every row. The outer check covers a failed
  // lookup and the inner one a person without a cap; both keep the null, as does a rejected row,
  // which is not looked up at all.
  row["ot_cap"] = nullptr;
  if (status != "rejected")
    if (auto cap = overtime_monthly_cap(ctx, conn, user_no, date, 0); cap && *cap)
      row["ot_cap"] = overtime_quota_summary(**cap);
  row["waiting"] = nullptr;
  // Unlike the figures above, an error here is passed on and fails the whole list. A pending row
  // whose request or active step is missing keeps the null.
  if (status == "pending") {
    VEKO_TRY_ASSIGN(auto label, pending_step_label(conn, "overtime", row["id"].get<std::int64_t>()));
    if (label) row["waiting"] = *label;
  }
  return {};
}

}  // namespace

Result<std::string> list_overtime_requests(db::Connection& conn, std::string_view from, std::string_view to) {
  // The parsed dates serve to reject bad input and to shift months below; the query gets the
  // original text. A `from` later than `to` is not refused and gives an empty list.
  const auto first = parse_ymd(from), last = parse_ymd(to);
  if (!first || !last) return fail("日期格式請使用 YYYY-MM-DD");
  VEKO_TRY_ASSIGN(auto rows, rows_of_range(conn, from, to));
  OvertimeCapContext ctx;
  // Must run before the loop, because add_figures counts from this context. A range from
  // 2024-03-10 to 2024-04-05 preloads 2024-01 to 2024-06, so rows at either edge still find their
  // neighbouring months.
  VEKO_TRY(preload_overtime_months(ctx, conn, shift_month_label(*first, -2), shift_month_label(*last, 2)));
  for (auto& row : rows) VEKO_TRY(add_figures(ctx, conn, row));
  return nlohmann::json{{"ok", true}, {"from", from}, {"to", to}, {"rows", std::move(rows)}}.dump();
}

}  // namespace veko::requests
