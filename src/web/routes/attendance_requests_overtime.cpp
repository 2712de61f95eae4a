// Overtime on the staff side: the import batches (naming, listing, revoking a
// whole batch) and the gate that keeps the import routes to attendance staff.
#include <fmt/format.h>

#include "auth/audit.h"
#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "core/text_units.h"
#include "db/month_lock.h"
#include "db/request_caches.h"
#include "web/routes/attendance_requests_internal.h"
#include "web/routes/attendance_requests_overtime.h"
#include "web/routes/attendance_requests_routes.h"

namespace veko::web::requests {
namespace {

using nlohmann::json;

constexpr std::string_view kImportStaffOnly = "只有考勤人員可以匯入加班";

struct BatchRow {
  std::string batch, from, to, created_at, by;
  std::int64_t count = 0, approved = 0;
};

Result<std::vector<BatchRow>> newest_batches(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT b.batch,b.rows,b.approved,b.first_day,b.last_day,b.created_at,"
                                        "COALESCE(a.username,'') FROM (SELECT import_batch AS batch,COUNT(*) AS rows,"
                                        "SUM(status='approved') AS approved,MIN(work_date) AS first_day,"
                                        "MAX(work_date) AS last_day,MIN(created_at) AS created_at,MIN(requested_by) "
                                        "AS actor,MIN(id) AS first_id FROM attendance_overtime_requests WHERE "
                                        "import_batch<>'' GROUP BY import_batch ORDER BY first_id DESC LIMIT 30) b "
                                        "LEFT JOIN auth_accounts a ON a.id=b.actor ORDER BY b.first_id DESC"));
  std::vector<BatchRow> rows;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    rows.push_back(BatchRow{r.text(0), r.text(3), r.text(4), r.text(5), r.text(6), r.int64(1), r.int64(2)});
  }));
  return rows;
}

Result<json> batches_document(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto rows, newest_batches(conn));
  json list = json::array();
  for (const auto& b : rows) {
    json lock = nullptr;
    if (b.approved == 0) {
      lock = "已撤銷";
    } else {
      VEKO_TRY_ASSIGN(auto closed, first_closed_month_of_batch(conn, b.batch));
      if (closed) lock = fmt::format("{} 已月結", *closed);
    }
    list.push_back({{"batch", b.batch},
                    {"count", b.count},
                    {"approved", b.approved},
                    {"from", b.from},
                    {"to", b.to},
                    {"created_at", b.created_at},
                    {"by", b.by},
                    {"revocable", lock.is_null()},
                    {"lock", lock}});
  }
  return json{{"ok", true}, {"batches", list}};
}

Result<std::int64_t> revoke_batch(db::Connection& conn, std::int64_t actor, const std::string& batch) {
  VEKO_TRY_ASSIGN(auto closed, first_closed_month_of_batch(conn, batch));
  if (closed) return fail(fmt::format("{} 已月結，這批不能整批撤銷；請先重開該月", *closed));
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE attendance_overtime_requests SET status='rejected',reviewed_by=?2,"
                                            "reviewed_at=datetime('now','+8 hours'),review_note=?3 WHERE "
                                            "import_batch=?1 AND status='approved'",
                                            batch, actor, fmt::format("整批撤銷匯入（批號 {}）", batch)));
  if (changed == 0) return fail("找不到可撤銷的匯入批號，請重新整理");
  db::invalidate_db_caches(db::connection_path(conn));
  VEKO_TRY(auth::write_audit(conn, actor, "attendance_overtime_import_revoke",
                             fmt::format("batch={};rows={}", batch, changed), "rejected"));
  return changed;
}

}  // namespace

std::optional<ApiResponse> import_gate(const ApiRequest& r) {
  if (holds(r.session, "attendance")) return std::nullopt;
  return json_forbidden(kImportStaffOnly);
}

Result<std::int64_t> insert_overtime_request(db::Connection& conn, const OvertimeRow& row, std::int64_t actor,
                                             const std::optional<ImportTag>& batch) {
  if (!batch) {
    VEKO_TRY(conn.execute("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,reason,"
                          "requested_by,apply_timing,pay_type,person_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,"
                          "(SELECT id FROM person_identity WHERE user_no=?1 AND retired_at IS NULL))",
                          row.user_no, row.work_date, row.start_time, row.end_time, row.reason, actor,
                          row.apply_timing, row.pay_type));
  } else {
    VEKO_TRY(conn.execute("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,reason,"
                          "requested_by,apply_timing,pay_type,status,reviewed_by,reviewed_at,review_note,"
                          "import_batch,person_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'approved',?6,"
                          "datetime('now','+8 hours'),?9,?10,"
                          "(SELECT id FROM person_identity WHERE user_no=?1 AND retired_at IS NULL))",
                          row.user_no, row.work_date, row.start_time, row.end_time, row.reason, actor,
                          row.apply_timing, row.pay_type, batch->review_note, batch->name));
  }
  return conn.last_insert_rowid();
}

Result<std::optional<std::string>> first_closed_month_of_batch(db::Connection& conn, std::string_view batch) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT substr(work_date,1,7) FROM attendance_overtime_requests WHERE "
                                        "import_batch=?1 AND status='approved' ORDER BY work_date"));
  st.bind_all(batch);
  std::vector<std::string> months;
  VEKO_TRY(st.each_row([&](db::Statement& r) { months.push_back(r.text(0)); }));
  for (const auto& m : months)
    if (!db::ensure_month_open(conn, m + "-01")) return std::optional<std::string>(m);
  return std::optional<std::string>{};
}

Result<std::string> new_batch_name(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto now, now_utc());
  const std::string base = render_to_string(renderable(to_local(now)), "OT%Y%m%d%H%M%S");
  std::string name = base;
  for (int n = 2;; ++n) {
    VEKO_TRY_ASSIGN(bool taken, conn.query_value<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM attendance_overtime_requests WHERE import_batch=?1)",
                                    name));
    if (!taken) return name;
    name = fmt::format("{}-{}", base, n);
  }
}

ApiResponse overtime_import_batches(const ApiRequest& r) {
  if (auto refused = import_gate(r)) return *refused;
  auto conn = open_request_db(r);
  if (!conn) return message_answer(false, conn.error().message);
  auto doc = batches_document(*conn);
  if (!doc) return message_answer(false, doc.error().message);
  return ok_json(*doc);
}

ApiResponse overtime_import_revoke(const ApiRequest& r) {
  if (auto refused = import_gate(r)) return *refused;
  const std::string batch(trim_space(param(parse_query(r.body), "batch")));
  if (batch.empty()) return message_answer(false, "批號無效");
  auto done = in_immediate(r, [&](db::Connection& c) { return revoke_batch(c, r.session.id, batch); });
  if (!done) return message_answer(false, done.error().message);
  db::invalidate_db_caches(r.database_path);
  return ok_json(json{{"ok", true}, {"count", *done}, {"msg", fmt::format("已整批撤銷 {} 筆（批號 {}）", *done, batch)}});
}

}  // namespace veko::web::requests
