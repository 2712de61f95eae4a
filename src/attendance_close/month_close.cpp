/*
 * Closes a month in two steps that meet only in MonthCloseBuild. The build notes the highest punch
 * rowid and a digest of the other inputs, walks the month date by date through the caller's row
 * source, and writes the snapshot as text. The seal evaluates no day again: it repeats the checks
 * and the digest, then stores that text as it is. Punches stay out of the digest, so a punch
 * stored in between doesn't refuse the close; it goes to attendance_period_changes, where the next
 * close of the month marks it with its id.
 */
#include "attendance_close/month_close.h"

#include <fmt/format.h>

#include "attendance_close/close_rows.h"
#include "attendance_close/leave_summary.h"
#include "attendance_month_close.h"
#include "attendance_workbench/current_shifts.h"
#include "attendance_workbench/day_cutoff.h"
#include "auth/audit.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "comp_off/ledger.h"
#include "core/json_strict.h"
#include "core/sha256.h"
#include "db/person_link.h"
#include "db/request_caches.h"
#include "leave_types/leave_types.h"

namespace veko::attendance_close {
namespace {

using nlohmann::json;

// The seal returns this when its digest differs from the build's; the same build keeps failing for
// as long as the data differ.
constexpr std::string_view kChanged = "月結期間考勤資料有變動，請重新月結";

// With the replace handler, invalid UTF-8 in stored text becomes U+FFFD; the default handler would
// throw out of the close.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }


// First and last day of the month, both included, as "YYYY-MM-DD" text, which SQL and the day loop
// compare in date order.
struct MonthRange {
  std::string from, to;
};

// Steps that the build and the seal both run: an ended month, no pending
// request, no closed version.
Result<MonthRange> check_closable(db::Connection& conn, std::string_view month) {
  VEKO_TRY_ASSIGN(auto range, parse_year_month(month));
  VEKO_TRY_ASSIGN(auto now, now_utc());
  // The current month is taken in local time, and "YYYY-MM" text sorts in time order. On
  // 2025-03-31 local time "2025-03" is not below itself and is refused; from 2025-04-01 it passes.
  const std::string current = write_date(to_local(now).date).substr(0, 7);
  if (!(std::string(month) < current)) return fail("只能結算已結束的月份；當月資料仍會持續變動");
  MonthRange r{write_date(range.first), write_date(range.second)};
  // Each table is aliased x so that one person filter fits all four counts. Leave counts when it
  // overlaps the month at all: a pending request from 30 January to 2 February blocks both months.
  VEKO_TRY_ASSIGN(auto pending,
                  conn.query_value<std::int64_t>(fmt::format(
                      "SELECT (SELECT COUNT(*) FROM attendance_corrections x WHERE x.work_date BETWEEN ?1 AND ?2 AND "
                      "x.status='pending' AND {0})+(SELECT COUNT(*) FROM attendance_overtime_requests x WHERE "
                      "x.work_date BETWEEN ?1 AND ?2 AND x.status='pending' AND {0})+(SELECT COUNT(*) FROM "
                      "attendance_leave_requests x WHERE x.start_date<=?2 AND x.end_date>=?1 AND x.status='pending' "
                      "AND {0})+(SELECT COUNT(*) FROM attendance_after_hours_exemptions x WHERE x.work_date BETWEEN ?1 "
                      "AND ?2 AND x.status='pending' AND {0})",
                      db::active_person_row_filter("x")),
                      r.from, r.to));
  if (pending > 0) return fail(fmt::format("本月還有 {} 件待覆核申請；請先完成覆核再月結", pending));
  // Only a row with status 'closed' blocks; rows in another status stay in the table and the seal
  // numbers its version after them.
  VEKO_TRY_ASSIGN(auto closed, conn.query_value<std::int64_t>(
                                   "SELECT EXISTS(SELECT 1 FROM attendance_period_closes WHERE month=?1 AND status='closed')",
                                   month));
  if (closed) return fail("此月份已有有效月結；如需調整請先重開並填寫原因");
  return r;
}

// A digest of every row the close reads besides punches; the seal compares it
// with the build's to refuse a close over changed data.
Result<std::string> inputs_digest(db::Connection& conn, const MonthRange& r) {
  // Leave is digested from 1 January on, since the leave summary also counts what was used earlier
  // in the year; for 2025-03 that is 2025-01-01.
  const std::string year_start = r.from.substr(0, 4) + "-01-01";
  // The fixed order gives equal data equal text. Tables without a date range are read whole, so a
  // change outside the month also refuses the seal. Workbench versions enter only as a count,
  // highest id and archived count. The last query takes in the month's own closes. A new table
  // read by the evaluation has to be added here, or its changes go unnoticed.
  const std::string queries[] = {
      "SELECT * FROM attendance_leave_requests WHERE start_date<=?2 AND end_date>=?3 ORDER BY rowid",
      "SELECT * FROM attendance_leave_days WHERE work_date BETWEEN ?3 AND ?2 ORDER BY rowid",
      "SELECT * FROM attendance_corrections WHERE work_date BETWEEN ?1 AND ?2 ORDER BY rowid",
      "SELECT * FROM attendance_overtime_requests WHERE work_date BETWEEN ?1 AND ?2 ORDER BY rowid",
      "SELECT * FROM attendance_after_hours_exemptions WHERE work_date BETWEEN ?1 AND ?2 ORDER BY rowid",
      "SELECT * FROM attendance_exception_acks WHERE work_date BETWEEN ?1 AND ?2 ORDER BY rowid",
      "SELECT * FROM attendance_comp_grants ORDER BY rowid",
      "SELECT * FROM attendance_leave_types ORDER BY rowid",
      "SELECT * FROM attendance_group_history ORDER BY rowid",
      "SELECT * FROM attendance_calendar ORDER BY rowid",
      "SELECT * FROM attendance_person_calendar ORDER BY rowid",
      "SELECT COUNT(*),COALESCE(MAX(id),0),COUNT(archived_at) FROM attendance_wb_versions",
      "SELECT * FROM person_identity ORDER BY rowid",
      "SELECT user_no,employment_status,employment_start,employment_end,person_kind FROM users ORDER BY user_no",
      "SELECT key,value FROM app_settings WHERE key IN ('attendance_day_cutoff','attendance_leave_day_minutes',"
      "'attendance_workbench_revision') ORDER BY key",
      "SELECT * FROM attendance_period_closes WHERE month=substr(?1,1,7) ORDER BY rowid",
  };
  std::string text;
  for (const auto& sql : queries) {
    VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
    // SQLite returns the highest ?N here, not how many placeholders appear. The leave queries use
    // only ?2 and ?3 but report 3, so ?1 is bound too and has no effect.
    const int params = sqlite3_bind_parameter_count(st.raw());
    if (params >= 1) st.bind(1, r.from);
    if (params >= 2) st.bind(2, r.to);
    if (params >= 3) st.bind(3, year_start);
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      for (int c = 0; c < row.column_count(); ++c) {
        // NULL gets its own byte to differ from empty text, and separators end each column, row
        // and query. Without them "ab","c" and "a","bc" would give the same digest.
        text += row.is_null(c) ? std::string("\x01") : row.text(c);
        text += '\x1f';
      }
      text += '\x1e';
    }));
    text += '\x1d';
  }
  return sha256_hex(text);
}

// The month's rows as array text, each row written as soon as it is adjusted so
// only one date's rows are held parsed; `decimal` gets the path of the first
// fractional number among them.
Result<std::string> month_rows(db::Connection& conn, const MonthRange& r, const DayRowSource& source,
                               const RowContext& ctx, std::optional<std::string>& decimal) {
  std::string rows = "[";
  std::size_t index = 0;
  auto day = parse_ymd(r.from);
  const auto last = parse_ymd(r.to);
  if (!day || !last) return fail("月份日期超出範圍");
  while (*day <= *last) {
    const std::string date = write_date(*day);
    VEKO_TRY_ASSIGN(auto list, source(conn, date));
    // All rows of the date are checked as the source delivered them, before adjust_close_row
    // changes any; one row still waiting for its shift stops the whole close.
    for (const auto& d : list) {
      auto status = d.row.find("status");
      if (status != d.row.end() && status->is_string() && *status == "班別待確認")
        return fail(fmt::format("{} 仍有班別待確認，請處理後再月結", date));
    }
    for (auto& d : list) {
      VEKO_TRY(adjust_close_row(conn, d.row, d.acked_kinds, ctx));
      // Runs after the adjustment, so the path describes the row as written. The index counts
      // through the whole month: after three rows on the first date, the next date begins at
      // .daily_rows[3]. Once a path is found, later rows are not searched.
      if (!decimal) decimal = json_path_label(d.row, ".daily_rows[" + std::to_string(index) + "]");
      // The old value of index decides the comma: 0 for the first row, so none is written before
      // it. A month without rows ends as "[]".
      if (index++) rows += ',';
      append_compact(rows, d.row);
    }
    day = date_plus_days(*day, 1);
    if (!day) return fail("月份日期超出範圍");
  }
  rows += ']';
  return rows;
}

// The parts are already JSON text and are joined without quoting; no parts give an empty string,
// which leaves "[]" in the snapshot.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// The first fractional number of the snapshot in the reader's order: the
// members in ascending key order (closed_at, comp_off_expired, daily_rows,
// leave, month, range, rules).
std::optional<std::string> first_decimal(const json& expired, const std::optional<std::string>& in_rows,
                                         const json& leave, const std::vector<std::string>& shifts) {
  // The label from the rows already carries its full path. closed_at, month and range are strings
  // and need no search.
  if (auto hit = json_path_label(expired, ".comp_off_expired")) return hit;
  if (in_rows) return in_rows;
  if (auto hit = json_path_label(leave, ".leave")) return hit;
  // Shifts are kept as text and parsed only for this search; unparsable text gives a discarded
  // value instead of an exception.
  for (std::size_t i = 0; i < shifts.size(); ++i)
    if (auto hit = json_path_label(json::parse(shifts[i], nullptr, false), fmt::format(".rules.shifts[{}]", i)))
      return hit;
  return std::nullopt;
}

// The text is complete even when `decimal` is set; it is the build that refuses it then.
struct SnapshotText {
  std::string text;
  std::optional<std::string> decimal;
};

Result<SnapshotText> snapshot_text(db::Connection& conn, std::string_view month, const MonthRange& r,
                                   const DayRowSource& source) {
  VEKO_TRY_ASSIGN(auto cutoff, attendance_workbench::load_day_cutoff(conn));
  VEKO_TRY_ASSIGN(auto day_minutes, leave_types::leave_day_minutes(conn));
  VEKO_TRY_ASSIGN(auto shifts, attendance_workbench::current_shift_list(conn));
  // closed_at is therefore the time of the build, not of the seal, and it is part of the hashed
  // text.
  VEKO_TRY_ASSIGN(auto now, now_utc());
  VEKO_TRY_ASSIGN(auto leave, close_leave_summary(conn, month, day_minutes));
  // The leave summary comes before the rows because they are adjusted with this map. RowContext
  // holds plain pointers to it and to `people`, so both must live until month_rows returns;
  // `people` is shared by all dates.
  const LeaveMap leave_map = leave_map_of(leave);
  std::map<std::int64_t, std::optional<std::int64_t>> people;
  std::optional<std::string> in_rows;
  VEKO_TRY_ASSIGN(auto rows, month_rows(conn, r, source, RowContext{day_minutes, &leave_map, &people}, in_rows));
  VEKO_TRY_ASSIGN(auto expired_list, comp_off::expired_comp_off(conn, r.from, r.to, day_minutes));
  const json expired(expired_list);
  // The piece brings its own leading comma, as it follows the leave member; with nothing expired
  // the key is left out entirely.
  const std::string expired_piece = expired.empty() ? "" : fmt::format(",\"comp_off_expired\":{}", dump(expired));
  SnapshotText out;
  out.decimal = first_decimal(expired, in_rows, leave, shifts);
  // The rows are most of the text: they are appended once rather than copied
  // through the format.
  out.text = fmt::format(
      "{{\"schema\":4,\"month\":\"{}\",\"range\":{{\"from\":\"{}\",\"to\":\"{}\"}},\"closed_at\":\"{}\",\"rules\":{{"
      "\"day_cutoff\":\"{}\",\"leave_day_minutes\":{},\"record_mode\":\"direction_or_first_last\",\"shifts\":[{}]}},"
      "\"leave\":{}{},\"daily_rows\":",
      month, r.from, r.to, rfc3339_local(now), cutoff, day_minutes, join(shifts), dump(leave), expired_piece);
  // The extra byte is for the closing brace, so the appends below need no second allocation.
  out.text.reserve(out.text.size() + rows.size() + 1);
  out.text += rows;
  out.text += '}';
  return out;
}

// Gives an empty string when SQLite has no file name for the main database, as with an in-memory
// one.
std::string database_path(db::Connection& conn) {
  const char* p = sqlite3_db_filename(conn.raw(), "main");
  return p ? p : "";
}

// Punches stored for the month after the build read it: the next close takes them in.
Result<void> record_late_punches(db::Connection& conn, const MonthCloseBuild& b) {
  VEKO_TRY_ASSIGN(auto cutoff, stored_day_cutoff(conn));
  // The work month depends on date, time and cutoff together, so the query can't filter by month
  // and each newer punch is tested below.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT user_no,date,time,COALESCE(source,'') FROM punches WHERE rowid>?1 "
                                        "ORDER BY rowid"));
  st.bind_all(b.last_punch_rowid);
  // Rows are collected first, so no insert runs while the read is still being stepped.
  std::vector<std::tuple<std::int64_t, std::string, std::string, std::string>> late;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    if (punch_work_month(r.text(1), r.text(2), cutoff) == b.month)
      late.emplace_back(r.int64(0), r.text(1), r.text(2), r.text(3));
  }));
  for (const auto& [user_no, date, time, source] : late)
    VEKO_TRY(conn.execute(
        "INSERT INTO attendance_period_changes(month,user_no,punch_date,punch_time,source) VALUES(?1,?2,?3,?4,?5)",
        b.month, user_no, date, time, source));
  return {};
}

}  // namespace

Result<MonthCloseBuild> build_month_close(db::Connection& conn, std::string_view month, const DayRowSource& rows) {
  VEKO_TRY_ASSIGN(auto range, check_closable(conn, month));
  MonthCloseBuild b;
  b.month = std::string(month);
  b.from = range.from;
  b.to = range.to;
  // An empty punch table gives 0, which makes each later punch count as newer.
  VEKO_TRY_ASSIGN(b.last_punch_rowid, conn.query_value<std::int64_t>("SELECT COALESCE(MAX(rowid),0) FROM punches"));
  VEKO_TRY_ASSIGN(b.inputs_digest, inputs_digest(conn, range));
  VEKO_TRY_ASSIGN(auto snapshot, snapshot_text(conn, month, range, rows));
  if (snapshot.decimal)
    return fail(fmt::format("月結快照含小數欄位 {}，已停止月結；請回報此問題", *snapshot.decimal));
  b.snapshot = std::move(snapshot.text);
  // Hashes exactly the bytes that the seal stores, so the text must not be changed or reformatted
  // after this.
  b.sha256 = sha256_hex(b.snapshot);
  return b;
}

Result<std::int64_t> seal_month_close(db::Connection& conn, const MonthCloseBuild& b, std::int64_t closed_by,
                                      const std::optional<CloseAcknowledgement>& acknowledged) {
  // Repeated because a request may have been filed, or another close sealed, since the build.
  VEKO_TRY_ASSIGN(auto range, check_closable(conn, b.month));
  VEKO_TRY_ASSIGN(auto digest, inputs_digest(conn, range));
  // The snapshot text and its digest were made together by the build, outside
  // this write lock; only what others may have changed is checked here.
  if (digest != b.inputs_digest) return fail(std::string(kChanged));
  // Counts versions in any status: after versions 1 and 2 the next is 3, and the first close of a
  // month gets 1.
  VEKO_TRY_ASSIGN(auto version, conn.query_value<std::int64_t>(
                                    "SELECT COALESCE(MAX(version),0)+1 FROM attendance_period_closes WHERE month=?1",
                                    b.month));
  {
    // The snapshot is bound in place: copying it would only lengthen the lock.
    VEKO_TRY_ASSIGN(auto insert, conn.prepare("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,"
                                              "snapshot_sha256,closed_by) VALUES(?1,?2,'closed',?3,?4,?5)"));
    // The statement only points at b.snapshot, which has to stay unchanged until run() is done.
    insert.bind(1, b.month).bind(2, version).bind_unowned(3, b.snapshot).bind(4, b.sha256).bind(5, closed_by);
    VEKO_TRY(insert.run());
  }
  // Must be read before the inserts below, which would replace it with their own rowid.
  const std::int64_t id = conn.last_insert_rowid();
  // Must run before record_late_punches: the late punches are not in this snapshot, and marking
  // them with this id would hide them from the next close.
  VEKO_TRY(conn.execute("UPDATE attendance_period_changes SET incorporated_close_id=?1 WHERE month=?2 AND "
                        "incorporated_close_id IS NULL",
                        id, b.month));
  VEKO_TRY(record_late_punches(conn, b));
  if (acknowledged)
    VEKO_TRY(conn.execute("INSERT INTO attendance_close_exceptions(close_id,open_count,counts_json,acknowledged_by) "
                          "VALUES(?1,?2,?3,?4)",
                          id, acknowledged->open_count, acknowledged->counts_json, closed_by));
  VEKO_TRY(auth::write_audit(conn, closed_by, "attendance_period_close", fmt::format("month={};close_id={}", b.month, id),
                             "ok"));
  db::invalidate_db_caches(database_path(conn));
  return id;
}

}  // namespace veko::attendance_close
