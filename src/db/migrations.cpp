/*
 * Runs the schema steps in their fixed order on one connection. The people, access, member and
 * camera tables come first, outside this function's transaction; the later steps share one
 * immediate transaction that commits only if each of them succeeds. The first part has to cope
 * with a partly finished earlier run, so it relies on repeatable statements: creation scripts,
 * column additions that accept an existing column, and updates that touch only rows still needing
 * them.
 */
#include "db/migrations.h"

#include <fmt/format.h>

#include "db/auth_services.h"
#include "db/migrations_attendance.h"
#include "db/migrations_internal.h"
#include "db/schema.h"

namespace veko::db {
namespace steps {

namespace {

Result<void> add_columns(
    Connection& conn, std::string_view table,
    std::initializer_list<std::pair<std::string_view, std::string_view>> columns) {
  // One read serves the whole list, since add_column_if_absent appends each name it adds. The
  // table must exist: a missing one reads as having no columns, and the ALTER then fails.
  VEKO_TRY_ASSIGN(auto existing, table_columns(conn, table));
  for (const auto& [name, definition] : columns)
    VEKO_TRY(add_column_if_absent(existing, conn, table, name, definition));
  return {};
}

// Issued whatever the table holds; an existing column is success.
Result<void> force_add_column(Connection& conn, std::string_view table, std::string_view column,
                              std::string_view definition) {
  return ignore_duplicate_column(
      conn.exec_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", quote_identifier(table),
                                   quote_identifier(column), definition)));
}

// Afterwards a camera with enabled=0 has mode 'off', and one with mode 'off' has enabled=0. A row
// with enabled=1 and mode 'off' becomes disabled; the WHERE clauses leave rows that already agree
// unwritten.
Result<void> normalise_cameras(Connection& conn) {
  VEKO_TRY(
      conn.execute("UPDATE cameras SET brand='custom',updated_at=datetime('now','+8 hours') "
                   "WHERE brand NOT IN ('onvif','custom')"));
  VEKO_TRY(conn.execute("UPDATE cameras SET mode='off' WHERE enabled=0 AND mode<>'off'"));
  VEKO_TRY(conn.execute("UPDATE cameras SET enabled=0 WHERE mode='off' AND enabled<>0"));
  return {};
}

Result<void> access_columns(Connection& conn) {
  for (auto column : {"zone2", "patrol", "expire_enable", "guest", "pwd_change", "antipassback",
                      "expire_y", "expire_m", "expire_d"})
    VEKO_TRY(force_add_column(conn, "user_roveva", column, "INTEGER NOT NULL DEFAULT 0"));
  VEKO_TRY(force_add_column(conn, "user_roveva", "fp_card_omit", "INTEGER NOT NULL DEFAULT 1"));
  VEKO_TRY(force_add_column(conn, "user_roveva", "card_fp_omit", "INTEGER NOT NULL DEFAULT 1"));
  // 65535 is 0xFFFF, so existing rows start with the low sixteen bits set.
  VEKO_TRY(force_add_column(conn, "roveva_group_devices", "door_bits",
                            "INTEGER NOT NULL DEFAULT 65535"));
  // Existing groups get an empty string, which keeps them apart from the group marked 'all' in
  // builtin_access_group.
  VEKO_TRY(force_add_column(conn, "roveva_groups", "builtin", "TEXT NOT NULL DEFAULT ''"));
  return {};
}

Result<void> builtin_access_group(Connection& conn) {
  // One statement, so two connections migrating at once cannot both add it.
  VEKO_TRY(
      conn.execute("INSERT INTO roveva_groups(name,builtin) SELECT '全部門（ALL）','all' "
                   "WHERE NOT EXISTS(SELECT 1 FROM roveva_groups WHERE builtin='all')"));
  // The all-doors group stands for every door and never lists any.
  VEKO_TRY(
      conn.execute("DELETE FROM roveva_group_devices WHERE group_id IN "
                   "(SELECT id FROM roveva_groups WHERE builtin='all')"));
  return {};
}

}  // namespace

Result<void> people_and_access(Connection& conn) {
  // Comes first because the column additions below need their tables to exist.
  VEKO_TRY(conn.exec_script(schema::kBaseBatch));
  VEKO_TRY(add_columns(conn, "legacy_user_profiles",
                       {{"roveva_mode", "INTEGER"},
                        {"department1_name", "TEXT"},
                        {"department2_name", "TEXT"},
                        {"attendance_group_name", "TEXT"},
                        {"phone2", "TEXT"}}));
  VEKO_TRY(add_column_if_missing(conn, "users", "alias", "TEXT"));
  VEKO_TRY(add_column_if_missing(conn, "punches", "direction", "TEXT"));
  VEKO_TRY(add_column_if_missing(conn, "users", "pin", "INTEGER"));
  // SQLite accepts a new NOT NULL column only with a non-null default; existing people thus become
  // 'active' and 'staff'.
  VEKO_TRY(add_columns(
      conn, "users",
      {{"employment_status", "TEXT NOT NULL DEFAULT 'active'"},
       {"employment_end", "TEXT"},
       {"employment_start", "TEXT"},
       {"person_kind", "TEXT NOT NULL DEFAULT 'staff' CHECK(person_kind IN ('staff','member'))"}}));
  VEKO_TRY(add_columns(conn, "employment_history", {{"old_start", "TEXT"}, {"new_start", "TEXT"}}));
  VEKO_TRY(conn.exec_script(schema::kAccessTables));
  VEKO_TRY(conn.exec_script(schema::kTimezoneWorkspace));
  VEKO_TRY(conn.exec_script(schema::kBackupTables));
  VEKO_TRY(conn.exec_script(schema::kMemberTables));
  VEKO_TRY(add_columns(
      conn, "member_profiles",
      {{"anonymized_at", "TEXT"}, {"valid_until", "TEXT"}, {"auto_revoked_at", "TEXT"}}));
  VEKO_TRY(conn.exec_script(schema::kCameraTables));
  VEKO_TRY(normalise_cameras(conn));
  // Any rows still in these two tables are discarded.
  VEKO_TRY(conn.exec_script(
      "DROP TABLE IF EXISTS holidays; DROP TABLE IF EXISTS legacy_special_holidays;"));
  // Must precede builtin_access_group, whose queries use the `builtin` column added here.
  VEKO_TRY(access_columns(conn));
  return builtin_access_group(conn);
}

}  // namespace steps

Result<void> run_schema_steps(Connection& conn, bool pre_existing) {
  VEKO_TRY(steps::people_and_access(conn));
  // An immediate transaction takes the write lock at the start, so a second connection migrating
  // the same file is held off here and not halfway through the steps. One-time markers and the
  // changes they guard are committed together.
  VEKO_TRY_ASSIGN(auto tx, Transaction::begin(conn, TxMode::Immediate));
  VEKO_TRY(steps::events_devices_accounts(conn, pre_existing));
  VEKO_TRY(steps::permission_groups(conn));
  VEKO_TRY(steps::collection_jobs_and_hr(conn));
  VEKO_TRY(apply_attendance_payroll_steps(conn));
  return tx.commit();
}

}  // namespace veko::db
