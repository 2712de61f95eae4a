/*
 * Builds one JSON object with a user's leaves, overtime, punch corrections, pending requests and
 * leave cancellations. The entry point runs one reader per section; each reader hands its SQL and
 * a row mapper to a shared helper that inserts the active-person filter and binds the user number.
 * Leaves get a second pass that adds cancelled dates and, for some, the remaining days with a
 * closed-month flag. The mappers read columns by index, so each SELECT list and its mapper must
 * change together.
 */
#include "attendance_requests/request_lists.h"

#include <fmt/format.h>

#include <set>

#include "attendance_requests/leave_cancel.h"
#include "attendance_requests/leave_list.h"
#include "clock/date_list.h"
#include "db/person_link.h"
#include "leave_types/leave_types.h"

namespace veko::requests {
namespace {

using nlohmann::json;

constexpr int kListLimit = 50;

// Runs `sql` (with ?1 the user number and {} the person filter on x) and maps
// every row with `map`.
template <class F>
Result<json> query_rows(db::Connection& conn, std::string_view sql, std::int64_t user_no, F map) {
  // The SQL is itself a format string whose single {} receives the filter on alias x. A query
  // passed in must therefore call the table that identifies the person x, and double any literal
  // brace.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(fmt::runtime(sql), db::active_person_row_filter("x"))));
  st.bind_all(user_no);
  json rows = json::array();
  VEKO_TRY(st.each_row([&](db::Statement& r) { rows.push_back(map(r)); }));
  return rows;
}

// The text is formatted twice: here the first {} takes the delegate position expression and the
// last one the limit, while {{}} shrinks to {} and is left for query_rows to fill. leave_row_json
// reads the columns as 0 to 22, so a column inserted in the middle shifts all later indexes.
std::string leaves_sql() {
  return fmt::format(
      "SELECT x.id,x.start_date,x.end_date,x.leave_type,lt.label,x.reason,x.status,x.review_note,x.created_at,"
      "x.duration_kind,x.part,x.start_time,x.end_time,x.doc_no,(SELECT p.user_no FROM person_identity p WHERE "
      "p.id=x.delegate_person_id),x.delegate_note,(SELECT COUNT(*) FROM attendance_leave_attachments a WHERE "
      "a.request_id=x.id),x.trip_location,COALESCE(lt.category,'leave'),COALESCE(lt.label_en,''),"
      "x.delegate_external,COALESCE((SELECT u.name FROM person_identity p JOIN users u ON u.user_no=p.user_no "
      "WHERE p.id=x.delegate_person_id),''),{} FROM attendance_leave_requests x LEFT JOIN attendance_leave_types "
      "lt ON lt.code=x.leave_type WHERE x.user_no=?1 AND {{}} ORDER BY x.id DESC LIMIT {}",
      delegate_position_sql("'leave'", "x.id"), kListLimit);
}

// Column 4 comes from a LEFT JOIN and is null when attendance_leave_types has no row for the code;
// the built-in label then takes its place.
json leave_row_json(const db::Statement& r) {
  const auto label = r.opt_text(4);
  return json{{"id", r.int64(0)},
              {"start_date", r.text(1)},
              {"end_date", r.text(2)},
              {"leave_code", r.text(3)},
              {"leave_type", label ? *label : leave_types::builtin_leave_label(r.text(3))},
              {"reason", r.text(5)},
              {"status", r.text(6)},
              {"review_note", r.text(7)},
              {"created_at", r.text(8)},
              {"duration_kind", r.text(9)},
              {"part", r.text(10)},
              {"start_time", r.text(11)},
              {"end_time", r.text(12)},
              {"doc_no", r.text(13)},
              {"delegate_user_no", r.is_null(14) ? json(nullptr) : json(r.int64(14))},
              {"delegate_note", r.text(15)},
              {"attachments", r.int64(16)},
              {"trip_location", r.text(17)},
              {"category", r.text(18)},
              {"label_en", r.text(19)},
              {"delegate_external", r.text(20)},
              {"delegate_name", r.text(21)},
              {"delegate_confirm_pos", r.text(22)}};
}

Result<std::set<std::string>> closed_months(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT month FROM attendance_period_closes WHERE status='closed'"));
  std::set<std::string> months;
  VEKO_TRY(st.each_row([&](db::Statement& r) { months.insert(r.text(0)); }));
  return months;
}

// Collects the ids first, so the cancelled dates of all listed leaves come from one call, then
// extends each row in place. cancelled_dates is set on each leave, [] if none; remaining_days
// exists only on approved full-day leaves whose start and end differ, so a reader must allow for
// the missing key.
Result<json> leaves_of(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(json leaves, query_rows(conn, leaves_sql(), user_no, leave_row_json));
  std::vector<std::int64_t> ids;
  for (const auto& l : leaves)
    if (l["id"].is_number_integer()) ids.push_back(l["id"].get<std::int64_t>());
  VEKO_TRY_ASSIGN(auto cancelled, cancelled_dates_by_leave(conn, ids));
  // Loaded at the first leave that needs it, then reused. The optional tells "not loaded yet" from
  // a loaded but empty set, which would otherwise be queried again for each leave.
  std::optional<std::set<std::string>> closed;
  for (auto& l : leaves) {
    const auto id = l["id"].get<std::int64_t>();
    l["cancelled_dates"] = cancelled.contains(id) ? json(cancelled[id]) : json::array();
    if (l["status"] != "approved" || l["duration_kind"] != "full_day" || l["start_date"] == l["end_date"]) continue;
    if (!closed) {
      VEKO_TRY_ASSIGN(auto months, closed_months(conn));
      closed = std::move(months);
    }
    VEKO_TRY_ASSIGN(auto days, leave_days_of_request(conn, id));
    json remaining = json::array();
    // The month is tested per day: for a leave from 2024-04-29 to 2024-05-03 with only 2024-04
    // closed, 2024-04-30 gets closed=true and 2024-05-02 gets false.
    for (const auto& [date, units] : days)
      remaining.push_back({{"date", date}, {"units", units}, {"closed", closed->contains(date.substr(0, 7))}});
    l["remaining_days"] = std::move(remaining);
  }
  return leaves;
}

// The note is read for two fields: review_note, and the shown status, which needs it to tell a
// withdrawal from a refusal. The 50 in the SQL does not follow kListLimit.
Result<json> overtime_of(db::Connection& conn, std::int64_t user_no) {
  return query_rows(
      conn,
      "SELECT id,work_date,start_time,end_time,reason,status,review_note,created_at,apply_timing,pay_type FROM "
      "attendance_overtime_requests x WHERE x.user_no=?1 AND {} ORDER BY id DESC LIMIT 50",
      user_no, [](const db::Statement& r) {
        return json{{"id", r.int64(0)},          {"date", r.text(1)},
                    {"start_time", r.text(2)},   {"end_time", r.text(3)},
                    {"reason", r.text(4)},       {"status", display_request_status(r.text(5), r.text(6))},
                    {"review_note", r.text(6)},  {"created_at", r.text(7)},
                    {"apply_timing", r.text(8)}, {"pay_type", r.text(9)}};
      });
}

Result<json> corrections_of(db::Connection& conn, std::int64_t user_no) {
  return query_rows(
      conn,
      "SELECT id,work_date,punch_date,punch_time,punch_kind,reason,status,review_note,created_at FROM "
      "attendance_corrections x WHERE x.user_no=?1 AND {} ORDER BY id DESC LIMIT 50",
      user_no, [](const db::Statement& r) {
        return json{{"id", r.int64(0)},         {"work_date", r.text(1)},
                    {"punch_date", r.text(2)},  {"punch_time", r.text(3)},
                    {"punch_kind", r.text(4)},  {"reason", r.text(5)},
                    {"status", display_request_status(r.text(6), r.text(7))},
                    {"review_note", r.text(7)}, {"created_at", r.text(8)}};
      });
}

// These queries have no LIMIT, so a pending request still appears here after fifty newer ones have
// pushed it out of its own list. The result is grouped, not merged by date: leaves, overtime,
// corrections, each with the highest id first.
Result<json> pending_of(db::Connection& conn, std::int64_t user_no) {
  json pending = json::array();
  // Makes a mapper for the four columns the three queries share. The inner lambda holds its own
  // copy of `kind`, because the parameter is gone once the outer call returns.
  auto plain = [](std::string kind) {
    return [kind](const db::Statement& r) {
      return json{{"kind", kind}, {"id", r.int64(0)}, {"date", r.text(1)}, {"detail", r.text(2)},
                  {"reason", r.text(3)}};
    };
  };
  VEKO_TRY_ASSIGN(json leave, query_rows(conn,
                                         "SELECT x.id,x.start_date||'–'||x.end_date,COALESCE(lt.label,x.leave_type),"
                                         "x.reason,x.leave_type FROM attendance_leave_requests x LEFT JOIN "
                                         "attendance_leave_types lt ON lt.code=x.leave_type WHERE x.user_no=?1 AND "
                                         "x.status='pending' AND {} ORDER BY x.id DESC",
                                         user_no, [&](const db::Statement& r) {
                                           auto row = plain("leave")(r);
                                           row["leave_code"] = r.text(4);
                                           return row;
                                         }));
  VEKO_TRY_ASSIGN(json overtime, query_rows(conn,
                                            "SELECT id,work_date,start_time||'–'||end_time,reason FROM "
                                            "attendance_overtime_requests x WHERE x.user_no=?1 AND "
                                            "x.status='pending' AND {} ORDER BY x.id DESC",
                                            user_no, plain("overtime")));
  VEKO_TRY_ASSIGN(json corrections,
                  query_rows(conn,
                             "SELECT id,work_date,punch_time||' '||CASE punch_kind WHEN 'in' THEN '上班卡' ELSE "
                             "'下班卡' END,reason FROM attendance_corrections x WHERE x.user_no=?1 AND "
                             "x.status='pending' AND {} ORDER BY x.id DESC",
                             user_no, plain("correction")));
  for (json* part : {&leave, &overtime, &corrections})
    for (auto& row : *part) pending.push_back(std::move(row));
  return pending;
}

// A cancellation belongs to the user through the leave it cancels: the user number and the person
// filter both test x, the joined leave. Here leave_type is the bare code and status is passed on
// as stored.
Result<json> cancellations_of(db::Connection& conn, std::int64_t user_no) {
  return query_rows(
      conn,
      "SELECT k.id,k.leave_request_id,k.status,k.reason,k.review_note,k.created_at,x.start_date,x.end_date,"
      "x.leave_type,k.cancel_dates FROM attendance_leave_cancellations k JOIN attendance_leave_requests x ON "
      "x.id=k.leave_request_id WHERE x.user_no=?1 AND {} ORDER BY k.id DESC LIMIT 50",
      user_no, [](const db::Statement& r) {
        return json{{"id", r.int64(0)},          {"leave_id", r.int64(1)},     {"status", r.text(2)},
                    {"reason", r.text(3)},       {"review_note", r.text(4)},   {"created_at", r.text(5)},
                    {"start_date", r.text(6)},   {"end_date", r.text(7)},      {"leave_type", r.text(8)},
                    {"cancel_dates", parse_date_list(r.text(9))}};
      });
}

}  // namespace

// The note must match exactly; a rejection with other wording stays "rejected".
std::string display_request_status(std::string_view status, std::string_view review_note) {
  if (status == "rejected" && review_note == "申請人撤回") return "withdrawn";
  return std::string(status);
}

// Picks the delegate step with the lowest step_no and looks up its approver_ref in hr_positions; a
// reference that matches no position also gives ''. The arguments become part of the SQL, so an
// expression such as x.id needs that alias in the enclosing query. The result must stay free of
// braces, because leaves_sql output is formatted once more.
std::string delegate_position_sql(std::string_view kind_expr, std::string_view id_expr) {
  return fmt::format(
      "COALESCE((SELECT COALESCE((SELECT hp.name FROM hr_positions hp WHERE hp.id=ds.approver_ref),'') FROM "
      "attendance_request_steps ds WHERE ds.kind={} AND ds.request_id={} AND ds.approver_kind='delegate' ORDER BY "
      "ds.step_no LIMIT 1),'')",
      kind_expr, id_expr);
}

// The first read that fails ends the call, so no partial object is returned. A pending leave can
// appear twice: in leaves with its full record and in pending as a short entry.
Result<json> list_leave_cancellations(db::Connection& conn, std::int64_t user_no) {
  VEKO_TRY_ASSIGN(json leaves, leaves_of(conn, user_no));
  VEKO_TRY_ASSIGN(json overtime, overtime_of(conn, user_no));
  VEKO_TRY_ASSIGN(json corrections, corrections_of(conn, user_no));
  VEKO_TRY_ASSIGN(json pending, pending_of(conn, user_no));
  VEKO_TRY_ASSIGN(json cancellations, cancellations_of(conn, user_no));
  return json{{"ok", true},
              {"leaves", std::move(leaves)},
              {"overtime", std::move(overtime)},
              {"corrections", std::move(corrections)},
              {"pending", std::move(pending)},
              {"cancellations", std::move(cancellations)}};
}

}  // namespace veko::requests
