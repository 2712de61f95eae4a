// The staff list of punch corrections for a date range.
#include <nlohmann/json.hpp>

#include "attendance_requests/corrections.h"
#include "attendance_requests/queue_inbox.h"
#include "clock/datetime_text.h"
#include "db/person_link.h"

namespace veko::requests {

// Both bounds are inclusive and are compared with work_date, not punch_date, so a punch after
// midnight is listed under the day it belongs to. A range whose start lies after its end gives an
// empty list, not an error.
Result<std::string> list_corrections(db::Connection& conn, std::string_view from, std::string_view to) {
  if (!parse_ymd(from) || !parse_ymd(to)) return fail("日期格式請使用 YYYY-MM-DD");
  // The outer joins keep a correction whose person or account row is absent, with "" in place of
  // the name. The limit applies after sorting, so pending rows are the last to be cut: 20 pending
  // and 700 approved give the 20 and the 480 approved with the latest work dates.
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT c.id,c.user_no,COALESCE(u.name,''),c.work_date,c.punch_date,c.punch_time,"
                               "c.punch_kind,c.reason,c.status,COALESCE(req.username,''),COALESCE(rev.username,''),"
                               "c.review_note,c.created_at,COALESCE(c.reviewed_at,''),c.stage FROM "
                               "attendance_corrections c LEFT JOIN users u ON u.user_no=c.user_no LEFT JOIN "
                               "auth_accounts req ON req.id=c.created_by LEFT JOIN auth_accounts rev ON "
                               "rev.id=c.reviewed_by WHERE c.work_date>=?1 AND c.work_date<=?2 AND " +
                               db::active_person_row_filter("c") +
                               " ORDER BY CASE c.status WHEN 'pending' THEN 0 WHEN 'approved' THEN 1 ELSE 2 END,"
                               "c.work_date DESC,c.id DESC LIMIT 500"));
  st.bind_all(from, to);
  nlohmann::json rows = nlohmann::json::array();
  // The punch time goes out under two keys, "punch_time" and "time"; "waiting" starts as null and
  // is filled in below.
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    rows.push_back({{"id", r.int64(0)},         {"user_no", r.int64(1)},      {"name", r.text(2)},
                    {"work_date", r.text(3)},   {"punch_date", r.text(4)},    {"punch_time", r.text(5)},
                    {"time", r.text(5)},        {"kind", r.text(6)},          {"reason", r.text(7)},
                    {"status", r.text(8)},      {"requester", r.text(9)},     {"reviewer", r.text(10)},
                    {"review_note", r.text(11)}, {"created_at", r.text(12)},  {"reviewed_at", r.text(13)},
                    {"stage", r.int64(14)},     {"waiting", nullptr}});
  }));
  // The labels need a lookup per pending row, at most 500, made after the list statement has been
  // read to its end. A row without a label keeps null.
  for (auto& row : rows) {
    if (row["status"] != "pending") continue;
    VEKO_TRY_ASSIGN(auto label, pending_step_label(conn, "correction", row["id"].get<std::int64_t>()));
    if (label) row["waiting"] = *label;
  }
  return nlohmann::json{{"ok", true}, {"from", from}, {"to", to}, {"rows", std::move(rows)}}.dump();
}

}  // namespace veko::requests
