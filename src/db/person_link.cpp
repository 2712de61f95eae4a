/*
 * Links history rows to person identities through SQL that the database then applies by itself.
 * backfill_person_links adds the columns first, because the updates, triggers and views all name
 * them, then links old rows once and installs triggers for new ones. The views embed
 * active_person_row_filter, so a change to that condition also changes the views at the next run.
 */
#include "db/person_link.h"

#include <fmt/format.h>

#include "core/json_text.h"
#include "db/migrations.h"

namespace veko::db {
namespace {

struct LinkedTable {
  std::string_view table;
  std::string_view time_column;  // places an old row in time against the identities
};

// attendance_leave_days is left out because its rows take their person from the leave request.
constexpr LinkedTable kLinkedTables[] = {
    {"attendance_leave_requests", "created_at"},
    {"attendance_overtime_requests", "created_at"},
    {"attendance_corrections", "created_at"},
    {"attendance_personal_outings", "created_at"},
    {"attendance_leave_balances", "updated_at"},
    {"payroll_profiles", "created_at"},
    {"payroll_items", "created_at"},
    {"payroll_month_overrides", "updated_at"},
};

constexpr std::string_view kViewTables[] = {"payroll_profiles", "payroll_items",
                                            "payroll_month_overrides", "attendance_leave_requests",
                                            "attendance_leave_days"};

// Links the unlinked rows of one table to the identity that held the number
// when the row was written; rows too close to a retirement stay unlinked.
std::string backfill_sql(const LinkedTable& t) {
  const std::string s = fmt::format("datetime({}.{})", t.table, t.time_column);
  // Identity times are UTC and get 8 hours added to compare with row times; 1.0/24 is one hour.
  // With a retirement at 02:00 UTC, shifted to 10:00, rows from 09:30 or 10:45 stay unlinked,
  // while one from 08:30 can go to that holder. An identity with an earlier retired one before it
  // takes rows only from an hour before its created_at, if that is set, and, while active, none
  // dated before employment_start. MIN picks the lowest id that qualifies.
  return fmt::format(
      "UPDATE {0} SET person_id=("
      "SELECT MIN(p.id) FROM person_identity p WHERE p.user_no={0}.user_no"
      " AND (p.retired_at IS NULL OR julianday(p.retired_at,'+8 "
      "hours')>julianday({1})+1.0/24)"
      " AND (NOT EXISTS(SELECT 1 FROM person_identity q WHERE "
      "q.user_no={0}.user_no"
      " AND q.id<p.id AND q.retired_at IS NOT NULL)"
      " OR ((p.created_at IS NULL OR "
      "julianday({1})>=julianday(p.created_at,'+8 hours','-1 hours'))"
      " AND NOT (p.retired_at IS NULL AND EXISTS(SELECT 1 FROM users u WHERE "
      "u.user_no={0}.user_no"
      " AND u.employment_start IS NOT NULL AND u.employment_start<>''"
      " AND u.employment_start>date({1}))))))"
      " WHERE person_id IS NULL AND {1} IS NOT NULL"
      " AND NOT EXISTS(SELECT 1 FROM person_identity r WHERE "
      "r.user_no={0}.user_no"
      " AND r.retired_at IS NOT NULL"
      " AND abs(julianday(r.retired_at,'+8 hours')-julianday({1}))<=1.0/24)",
      t.table, s);
}

}  // namespace

Result<std::optional<std::int64_t>> person_id_for_user_no(Connection& conn, std::int64_t user_no) {
  return conn.query_optional<std::int64_t>(
      "SELECT id FROM person_identity WHERE user_no=?1 AND retired_at IS NULL", user_no);
}

// Gives NULL when nobody holds the number, so a trigger using it leaves the row unlinked.
std::string active_person_id_expr(std::string_view user_no_expr) {
  return fmt::format("(SELECT id FROM person_identity WHERE user_no={} AND retired_at IS NULL)",
                     user_no_expr);
}

Result<std::string> person_candidates_json(Connection& conn, std::int64_t user_no) {
  // The users row belongs to the number, not the identity, so retired entries get empty strings
  // instead of the present holder's details.
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT p.id,p.retired_at IS NULL,CASE WHEN p.retired_at IS NULL THEN "
                   "COALESCE(u.name,'') ELSE '' END,CASE WHEN p.retired_at IS NULL THEN "
                   "COALESCE(u.emp_id,'') ELSE '' END,p.retired_at FROM person_identity p LEFT "
                   "JOIN users u ON u.user_no=p.user_no WHERE p.user_no=?1 ORDER BY "
                   "p.retired_at IS NULL DESC,p.id DESC"));
  st.bind_all(user_no);
  std::string out = "[";
  VEKO_TRY(st.each_row([&](Statement& row) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"person_id":{},"active":{},"name":{},"emp_id":{},"retired_at":{}}})",
                       row.int64(0), row.int64(1) != 0 ? "true" : "false", json_string(row.text(2)),
                       json_string(row.text(3)),
                       row.is_null(4) ? std::string("null") : json_string(row.text(4)));
  }));
  return out + "]";
}

// An unlinked row counts as the current holder's only while the number has no retired identity;
// after that its owner is uncertain and it is hidden. With identity 5 retired and 9 active, only
// rows linked to 9 remain.
std::string active_person_row_filter(std::string_view a) {
  return fmt::format(
      "({0}.person_id=(SELECT id FROM person_identity WHERE "
      "user_no={0}.user_no AND retired_at IS "
      "NULL) OR ({0}.person_id IS NULL AND NOT EXISTS(SELECT 1 FROM "
      "person_identity _pi WHERE "
      "_pi.user_no={0}.user_no AND _pi.retired_at IS NOT NULL)))",
      a);
}

Result<void> backfill_person_links(Connection& conn) {
  VEKO_TRY(add_column_if_missing(conn, "person_identity", "created_at", "TEXT"));
  for (const auto& t : kLinkedTables) VEKO_TRY(add_person_id_column(conn, t.table));
  VEKO_TRY(add_person_id_column(conn, "attendance_leave_days"));

  // The marker is claimed before the updates, so the caller's transaction must cover both: a
  // marker kept without them would stop a later run from linking the rows.
  VEKO_TRY_ASSIGN(bool first_run, claim_applied_marker(conn, "person_link_backfill_v1"));
  if (first_run) {
    for (const auto& t : kLinkedTables) VEKO_TRY(conn.exec_script(backfill_sql(t)));
    // Copies from the requests, so it must follow the loop that links them.
    VEKO_TRY(
        conn.exec_script("UPDATE attendance_leave_days SET person_id=(SELECT person_id FROM "
                         "attendance_leave_requests r WHERE r.id=request_id) WHERE person_id IS "
                         "NULL"));
  }

  std::string ddl;
  // A person_id given by the insert is kept. IF NOT EXISTS also keeps an existing trigger, so new
  // text here does not reach a database that already has one of that name.
  for (const auto& t : kLinkedTables) {
    ddl += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS {0}_bind_person AFTER INSERT ON {0} WHEN "
        "NEW.person_id IS "
        "NULL BEGIN UPDATE {0} SET person_id={1} WHERE rowid=NEW.rowid; END;",
        t.table, active_person_id_expr("NEW.user_no"));
  }
  // A leave day prefers its request's person, since the number may have changed hands, and falls
  // back to the active holder. Editing a balance moves it to the active holder; that trigger
  // writes only person_id, which is outside its column list, so it does not fire itself again.
  ddl += fmt::format(
      "CREATE TRIGGER IF NOT EXISTS attendance_leave_days_bind_person AFTER "
      "INSERT ON "
      "attendance_leave_days WHEN NEW.person_id IS NULL BEGIN UPDATE "
      "attendance_leave_days SET "
      "person_id=COALESCE((SELECT person_id FROM attendance_leave_requests r "
      "WHERE "
      "r.id=NEW.request_id),{0}) WHERE rowid=NEW.rowid; END;"
      "CREATE TRIGGER IF NOT EXISTS attendance_leave_balances_rebind_person "
      "AFTER UPDATE OF "
      "entitled_days,carry_days ON attendance_leave_balances BEGIN UPDATE "
      "attendance_leave_balances SET person_id={0} WHERE rowid=NEW.rowid; END;"
      "CREATE INDEX IF NOT EXISTS attendance_leave_days_person ON "
      "attendance_leave_days(person_id,leave_type,work_date);",
      active_person_id_expr("NEW.user_no"));
  VEKO_TRY(conn.exec_script(ddl));
  for (auto table : kViewTables) {
    const std::string view = fmt::format("live_{}", table);
    const std::string create = fmt::format("CREATE VIEW {} AS SELECT * FROM {} x WHERE {}", view,
                                           table, active_person_row_filter("x"));
    // A view already in this form stays, so a repeated migration leaves the
    // schema alone.
    VEKO_TRY_ASSIGN(auto stored,
                    conn.query_optional<std::string>(
                        "SELECT sql FROM sqlite_master WHERE type='view' AND name=?1", view));
    if (stored && *stored == create) continue;
    VEKO_TRY(conn.exec_script(fmt::format("DROP VIEW IF EXISTS {}; {};", view, create)));
  }
  return {};
}

}  // namespace veko::db
