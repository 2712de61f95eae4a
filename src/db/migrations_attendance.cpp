/*
 * Brings the attendance, leave, payroll, device and approval tables to their current shape.
 * apply_attendance_payroll_steps calls the steps in an order that matters, because later ones use
 * columns and tables that earlier ones add. Each step decides from the database itself what is
 * left to do: a missing column, a telling phrase in the stored CREATE text, or a marker in
 * app_settings. Constraints that ALTER TABLE cannot change are replaced by copying the rows into a
 * new table and renaming it. The steps open no transaction, so a half-done rebuild is undone only
 * by the caller's.
 */
#include "db/migrations_attendance.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "db/migrations.h"
#include "db/person_link.h"
#include "db/punch_location_rules.h"
#include "db/request_workflows.h"
#include "db/schema.h"
#include "db/schema_tables.h"
#include "db/settings.h"

namespace veko::db {
namespace {

struct Column {
  std::string_view name;
  std::string_view definition;
};

Result<void> add_columns(Connection& conn, std::string_view table,
                         std::initializer_list<Column> columns) {
  // The column list is read again for each entry, so the result does not depend on what earlier
  // entries added.
  for (const auto& c : columns) VEKO_TRY(add_column_if_missing(conn, table, c.name, c.definition));
  return {};
}

// A missing table reads as having no columns and gives false.
Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column) {
  VEKO_TRY_ASSIGN(auto cols, table_columns(conn, table));
  return std::ranges::find(cols, column) != cols.end();
}

// A missing table gives an empty string. A test for a phrase that should be there then looks like
// an old shape, so callers that test for absence create the table first or check for it.
Result<std::string> stored_definition(Connection& conn, std::string_view table) {
  VEKO_TRY_ASSIGN(auto sql, table_create_sql(conn, table));
  return sql.value_or("");
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Lower case without any blank, so constraint spellings compare alike.
std::string normalised(std::string_view sql) {
  // "UNIQUE (user_no, effective_from)" becomes "unique(user_no,effective_from)". Quoted literals
  // are changed as well, so the result is fit for searching, not for running as SQL.
  std::string out;
  for (char c : sql)
    if (!std::isspace(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A value already stored is kept, so this can run on each open without undoing a setting.
Result<void> seed_setting(Connection& conn, std::string_view key, std::string_view value) {
  VEKO_TRY(conn.execute("INSERT OR IGNORE INTO app_settings(key,value) VALUES(?1,?2)", key, value));
  return {};
}

// Rebuilds `table` through `new_create` (a CREATE TABLE statement of
// `new_name`) keeping every row and the AUTOINCREMENT high-water mark; a
// changed row count stops the open with `mismatch` (before and after in its two
// places).
Result<void> counted_rebuild(Connection& conn, std::string_view table, std::string_view new_name,
                             std::string_view new_create, std::string_view index_sql,
                             std::string_view mismatch) {
  const std::string t = quote_identifier(table), n = quote_identifier(new_name);
  // The text names the table by its final name, so the same query counts the old table here and
  // the new one after the rename.
  const std::string count_sql = fmt::format("SELECT COUNT(*) FROM {}", t);
  VEKO_TRY_ASSIGN(const auto before, conn.query_value<std::int64_t>(count_sql));
  // Read before the drop, which removes the table's sqlite_sequence row.
  VEKO_TRY_ASSIGN(const auto sequence, read_sequence(conn, table));

  VEKO_TRY_ASSIGN(const auto old_columns, table_columns(conn, table));
  // Clears a leftover of the same temporary name. `new_create` must create exactly `new_name`,
  // since the column lookup and the copy below use that name.
  VEKO_TRY(conn.exec_script(fmt::format("DROP TABLE IF EXISTS {}; {};", n, new_create)));
  VEKO_TRY_ASSIGN(const auto new_columns, table_columns(conn, new_name));
  std::string copied;
  // Columns found only in the new table take their defaults, and those found only in the old one
  // are dropped.
  for (const auto& c : new_columns) {
    if (std::ranges::find(old_columns, c) == old_columns.end()) continue;
    if (!copied.empty()) copied += ',';
    copied += quote_identifier(c);
  }
  // The old table takes its indexes with it, which frees their names; `index_sql` therefore runs
  // last and refers to the final name.
  VEKO_TRY(
      conn.exec_script(fmt::format("INSERT INTO {0}({1}) SELECT {1} FROM {2}; DROP TABLE {2}; "
                                   "ALTER TABLE {0} RENAME TO {2}; {3}",
                                   n, copied, t, index_sql)));
  // The count query runs again with the same text but against a different table, so statements
  // cached before the rebuild are dropped first.
  conn.flush_statement_cache();

  VEKO_TRY_ASSIGN(const auto after, conn.query_value<std::int64_t>(count_sql));
  // The message is a parameter and not a compile-time format string, which is why fmt::runtime is
  // needed. This error returns before run_schema_steps reaches its commit.
  if (after != before) return fail(fmt::format(fmt::runtime(mismatch), before, after));
  return restore_sequence(conn, table, sequence);
}

// ---- constant shapes that only the rebuilds use ----

// Leave requests with the six built-in leave types and without withdrawal;
// stage is kept so a request already past its first approval level stays there.
constexpr std::string_view kLeaveRequestsV2Columns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, user_no INTEGER NOT NULL, "
    "start_date TEXT NOT NULL,"
    "end_date TEXT NOT NULL,"
    "leave_type TEXT NOT NULL CHECK(leave_type IN "
    "('annual','sick','personal','menstrual','official','other')),"
    "reason TEXT NOT NULL,"
    "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN "
    "('pending','approved','rejected')),"
    "requested_by INTEGER NOT NULL, created_at TEXT NOT NULL DEFAULT "
    "(datetime('now','+8 hours')),"
    "reviewed_by INTEGER, reviewed_at TEXT, review_note TEXT NOT NULL DEFAULT "
    "'',"
    "duration_kind TEXT NOT NULL DEFAULT 'full_day' CHECK(duration_kind IN "
    "('full_day','half_day','hours')),"
    "part TEXT NOT NULL DEFAULT '', start_time TEXT NOT NULL DEFAULT '',"
    "end_time TEXT NOT NULL DEFAULT '', stage INTEGER NOT NULL DEFAULT 1";

// Shared by both rebuilds of the leave request table. It names the final table, so it has to run
// after the rename.
constexpr std::string_view kLeaveRequestIndexes =
    "CREATE INDEX IF NOT EXISTS attendance_leave_dates ON "
    "attendance_leave_requests(start_date,end_date,status,user_no);"
    "CREATE INDEX IF NOT EXISTS attendance_leave_person_overlap ON "
    "attendance_leave_requests(user_no,status,start_date,end_date);";

// Allows 1 to 4 boards. The text must not contain "IN (1,2)", the phrase by which lifts recognises
// the shape to replace, or the table would be rebuilt on each open.
constexpr std::string_view kLiftCarsColumns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
    "device_key TEXT NOT NULL "
    "UNIQUE, boards INTEGER NOT NULL DEFAULT 1 CHECK(boards BETWEEN 1 AND 4),"
    "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))";

// Each table gets two partial indexes because SQLite treats NULLs in a unique index as distinct,
// so an index on person_id alone would not limit unlinked rows. Two rows of person 7 with one
// effective date clash, as do two unlinked rows of user 12. A linked and an unlinked row with the
// same user number can coexist.
constexpr std::string_view kPersonLinkedPayrollIndexes =
    "CREATE UNIQUE INDEX IF NOT EXISTS payroll_profiles_person_eff ON "
    "payroll_profiles(person_id,effective_from) WHERE person_id IS NOT NULL;"
    "CREATE UNIQUE INDEX IF NOT EXISTS payroll_profiles_unlinked_eff ON "
    "payroll_profiles(user_no,effective_from) WHERE person_id IS NULL;"
    "CREATE UNIQUE INDEX IF NOT EXISTS payroll_month_overrides_person_month ON "
    "payroll_month_overrides(person_id,month) WHERE person_id IS NOT NULL;"
    "CREATE UNIQUE INDEX IF NOT EXISTS payroll_month_overrides_unlinked_month "
    "ON "
    "payroll_month_overrides(user_no,month) WHERE person_id IS NULL;";

// ---- attendance, workbench, requests and payroll tables ----

Result<void> drop_former_tables(Connection& conn) {
  // Any data still in these tables is discarded; on a database without them the script does
  // nothing.
  return conn.exec_script(
      "DROP TABLE IF EXISTS auth_account_permissions; DROP "
      "TABLE IF EXISTS auth_account_team;"
      "DROP TABLE IF EXISTS approval_scopes; DROP TABLE IF "
      "EXISTS external_touch;");
}

Result<void> create_attendance_tables(Connection& conn) {
  VEKO_TRY(create_tables(
      conn, {"attendance_shifts", "attendance_shift_segments", "attendance_rosters",
             "attendance_roster_days", "attendance_assignments", "attendance_calendar",
             "attendance_person_calendar", "attendance_corrections", "attendance_overtime_requests",
             "attendance_leave_requests", "attendance_leave_days", "attendance_leave_balances",
             "attendance_period_closes", "attendance_period_changes", "attendance_exception_acks",
             "attendance_close_exceptions"}));
  VEKO_TRY(create_tables(
      conn, {"attendance_wb_versions", "attendance_wb_assignments", "attendance_wb_days",
             "attendance_wb_published", "attendance_wb_confirmations", "attendance_wb_imports"}));
  VEKO_TRY(seed_setting(conn, "attendance_workbench_revision", "0"));
  // Covers a table made before it had this column.
  VEKO_TRY(add_column_if_missing(conn, "attendance_wb_versions", "archived_at", "TEXT"));
  VEKO_TRY(
      create_tables(conn, {"attendance_personal_outings", "attendance_after_hours_exemptions"}));
  // Requests already stored start at stage 1. This runs before the leave table's rebuild in
  // leave_request_v2_and_days, so the column is there to be copied. The tables named by
  // workflow_request_kinds must exist by now, or the ALTER fails.
  for (const auto& k : workflow_request_kinds())
    VEKO_TRY(add_column_if_missing(conn, k.table, "stage", "INTEGER NOT NULL DEFAULT 1"));
  return create_tables(conn, {"attendance_request_approvals"});
}

Result<void> payroll_source_versions_shape(Connection& conn) {
  VEKO_TRY(create_tables(conn, {"payroll_source_versions"}));
  VEKO_TRY_ASSIGN(const auto sql, stored_definition(conn, "payroll_source_versions"));
  // SQLite keeps the CREATE text as it was written, spacing included, so both spellings of each
  // constraint are tested. The definition in table_def must match none of these signs, otherwise
  // the table would be rebuilt on each open.
  const bool old_shape =
      contains(sql, "CHECK(source_key IN") || contains(sql, "CHECK (source_key IN") ||
      contains(sql, "UNIQUE(source_key,sha256)") || contains(sql, "UNIQUE (source_key, sha256)") ||
      !contains(sql, "'revoked'");
  if (old_shape) {
    const TableDef& def = table_def("payroll_source_versions");
    // Dropped ahead of the rebuild, which creates the definition's indexes after the rename.
    VEKO_TRY(conn.exec_script("DROP INDEX IF EXISTS payroll_source_versions_latest"));
    VEKO_TRY(rebuild_table(conn, "payroll_source_versions", def.columns, def.indexes));
  }
  // Separate from the shape test, so that a table needing no rebuild still gains the column.
  return add_column_if_missing(conn, "payroll_source_versions", "applicable_from",
                               "TEXT NOT NULL DEFAULT ''");
}

Result<void> payroll_columns(Connection& conn) {
  VEKO_TRY(create_tables(conn, {"payroll_profiles", "payroll_items", "payroll_runs",
                                "payroll_recurring_items", "payroll_minimum_wages",
                                "payroll_disaster_rate_defaults", "payroll_month_overrides"}));
  VEKO_TRY_ASSIGN(auto profile_cols, table_columns(conn, "payroll_profiles"));
  // Must be taken before the loop below: add_column_if_absent appends to profile_cols, so
  // afterwards the name would be found in every case.
  const bool had_disaster_wage =
      std::ranges::find(profile_cols, "disaster_wage") != profile_cols.end();
  constexpr Column kProfileColumns[] = {
      {"pay_type",
       "TEXT NOT NULL DEFAULT 'monthly' CHECK(pay_type IN "
       "('monthly','daily','hourly','part_time'))"},
      {"daily_rate", "INTEGER NOT NULL DEFAULT 0 CHECK(daily_rate BETWEEN 0 AND 1000000000)"},
      {"hourly_rate",
       "INTEGER NOT NULL DEFAULT 0 CHECK(hourly_rate BETWEEN 0 "
       "AND 1000000000)"},
      {"disaster_wage", "INTEGER NOT NULL DEFAULT 0 CHECK(disaster_wage>=0)"},
      {"work_time_type",
       "TEXT NOT NULL DEFAULT 'full_time' "
       "CHECK(work_time_type IN ('full_time','part_time'))"},
      {"labor_status",
       "TEXT NOT NULL DEFAULT 'standard' CHECK(labor_status IN "
       "('standard','disaster_only','other_unit','none'))"},
      {"health_status",
       "TEXT NOT NULL DEFAULT 'standard' CHECK(health_status "
       "IN ('standard','other_unit','none'))"},
      {"pension_status",
       "TEXT NOT NULL DEFAULT 'standard' "
       "CHECK(pension_status IN ('standard','none'))"},
      {"grade_overrides", "TEXT NOT NULL DEFAULT ''"},
      {"insured_from", "TEXT NOT NULL DEFAULT ''"},
      {"monthly_withholding_method", "TEXT NOT NULL DEFAULT 'table'"},
      {"tax_residency", "TEXT NOT NULL DEFAULT 'unverified'"},
  };
  for (const auto& c : kProfileColumns)
    VEKO_TRY(add_column_if_absent(profile_cols, conn, "payroll_profiles", c.name, c.definition));
  if (!had_disaster_wage) {
    // Runs only when the column has just been added, so a zero entered later is not overwritten. A
    // pension_wage of 80000 gives 72800, and one of 45000 gives 45000.
    VEKO_TRY(
        conn.exec_script("UPDATE payroll_profiles SET disaster_wage=MIN(pension_wage,72800) "
                         "WHERE disaster_wage=0"));
  }

  VEKO_TRY_ASSIGN(auto item_cols, table_columns(conn, "payroll_items"));
  // Captured before the additions for the same reason as had_disaster_wage.
  const bool had_withholding = std::ranges::find(item_cols, "withholding_method") != item_cols.end();
  constexpr Column kItemColumns[] = {
      {"nhi_company_salary", "INTEGER NOT NULL DEFAULT 0"},
      {"nhi_employee_bonus", "INTEGER NOT NULL DEFAULT 0"},
      {"payment_date", "TEXT NOT NULL DEFAULT ''"},
      {"withholding_method", "TEXT NOT NULL DEFAULT 'monthly_table'"},
  };
  for (const auto& c : kItemColumns)
    VEKO_TRY(add_column_if_absent(item_cols, conn, "payroll_items", c.name, c.definition));
  // Only bonuses that got the column just now take the default; a later choice stays.
  if (had_withholding) return {};
  // The rows still hold the column's default 'monthly_table' here, so every bonus moves to
  // 'nonmonthly_5' and the other kinds keep the default.
  return conn.exec_script(
      "UPDATE payroll_items SET withholding_method='nonmonthly_5' "
      "WHERE kind='bonus' AND withholding_method='monthly_table'");
}

Result<void> leave_request_v2_and_days(Connection& conn) {
  // Added before the rebuild so that both shapes have these columns and their values are copied.
  VEKO_TRY(add_columns(conn, "attendance_leave_requests",
                       {{"duration_kind", "TEXT NOT NULL DEFAULT 'full_day'"},
                        {"part", "TEXT NOT NULL DEFAULT ''"},
                        {"start_time", "TEXT NOT NULL DEFAULT ''"},
                        {"end_time", "TEXT NOT NULL DEFAULT ''"}}));
  VEKO_TRY_ASSIGN(const auto sql, stored_definition(conn, "attendance_leave_requests"));
  // Either word shows a definition at this shape or a later one. Rebuilding a later table here
  // would bring back the narrower checks, which lack the 'withdrawn' status and further leave
  // types.
  if (!contains(sql, "menstrual") && !contains(sql, "withdrawn"))
    VEKO_TRY(rebuild_table(conn, "attendance_leave_requests", kLeaveRequestsV2Columns,
                                      kLeaveRequestIndexes));

  // One row per calendar day; a request whose dates are not dates gets none.
  return run_pending_migration(conn, "attendance_leave_days_backfill_v1", [&] {
    // The recursion starts at the first day and adds one day until `last`. A request from 1 May to
    // 3 May gives three rows, each with one unit covering minutes 0 to 1440. An end before the
    // start gives no rows, and OR IGNORE keeps day rows that are already there.
    return conn.exec_script(
        "WITH RECURSIVE d(request_id,user_no,leave_type,day,last) AS ("
        " SELECT id,user_no,leave_type,date(start_date),date(end_date) FROM "
        "attendance_leave_requests"
        " WHERE date(start_date) IS NOT NULL AND date(end_date) IS NOT NULL"
        "   AND date(start_date)<=date(end_date)"
        " UNION ALL SELECT request_id,user_no,leave_type,date(day,'+1 day'),last FROM d WHERE "
        "day<last)"
        "INSERT OR IGNORE INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units,"
        "slot_start,slot_end) SELECT request_id,user_no,leave_type,day,1,0,1440 FROM d");
  });
}

// ---- devices, leave types, locations, groups, event snapshots, lifts ----

Result<void> device_columns(Connection& conn) {
  // Attempts recorded before the column existed read as 'write', while their person and
  // fingerprint stay NULL.
  VEKO_TRY(add_columns(conn, "device_upload_attempts",
                       {{"person_id", "INTEGER"},
                        {"fingerprint", "TEXT"},
                        {"operation", "TEXT NOT NULL DEFAULT 'write'"}}));
  // Devices already configured become 'single' in direction, with apply_target and model_confirmed
  // set and power_saver off. event_snapshots reads the direction later, so this step must come
  // first.
  return add_columns(
      conn, "configured_devices",
      {{"area", "TEXT NOT NULL DEFAULT ''"},
       {"door_name", "TEXT NOT NULL DEFAULT ''"},
       {"direction",
        "TEXT NOT NULL DEFAULT 'single' CHECK(direction IN "
        "('single','in','out'))"},
       {"apply_target", "INTEGER NOT NULL DEFAULT 1 CHECK(apply_target IN (0,1))"},
       {"power_saver", "INTEGER NOT NULL DEFAULT 0 CHECK(power_saver IN (0,1))"},
       {"model_confirmed", "INTEGER NOT NULL DEFAULT 1 CHECK(model_confirmed IN (0,1))"},
       {"biometric", "TEXT NOT NULL DEFAULT ''"}});
}

Result<void> leave_types(Connection& conn) {
  VEKO_TRY(conn.exec_script(schema::kLegacyImportTables));
  VEKO_TRY(create_tables(
      conn, {"attendance_ip_rules", "attendance_leave_types", "attendance_balance_adjustments"}));
  // OR IGNORE skips a row that would break a uniqueness rule of the table, which leaves the site's
  // own edits to a type alone. The statement runs on each open, so a type whose row was deleted is
  // inserted again.
  VEKO_TRY(
      conn.exec_script("INSERT OR IGNORE INTO "
                       "attendance_leave_types(code,label,payroll_as,enabled,builtin,sort_order)"
                       " "
                       "VALUES ('annual','特休','annual',1,1,10),('sick','病假','sick',1,1,20),"
                       "('personal','事假','personal',1,1,30),('menstrual','生理假','menstrual',"
                       "1,1,40),"
                       "('official','公假','official',1,1,50),('other','其他','other',1,1,90),"
                       "('business_trip','公出','official',1,0,55),('comp_off','補休','official'"
                       ",0,0,60),"
                       "('marriage','婚假','official',0,0,65),('bereavement','喪假','official',"
                       "0,0,66),"
                       "('maternity','產假','official',0,0,67),('paternity','陪產假','official',"
                       "0,0,68),"
                       "('family_care','家庭照顧假','personal',0,0,70)"));
  VEKO_TRY(create_tables(conn, {"attendance_comp_grants"}));
  VEKO_TRY(add_column_if_missing(conn, "attendance_comp_grants", "on_expiry",
                                 "TEXT NOT NULL DEFAULT 'pay'"));

  // The missing column serves as the marker: the seeds below run only in the pass that adds
  // quota_mode, so quotas chosen later are not reset.
  VEKO_TRY_ASSIGN(const bool has_quota, leave_type_column_exists(conn, "quota_mode"));
  if (!has_quota) {
    VEKO_TRY(add_columns(conn, "attendance_leave_types",
                         {{"min_unit_minutes", "INTEGER NOT NULL DEFAULT 0"},
                          {"quota_mode", "TEXT NOT NULL DEFAULT 'unlimited'"},
                          {"default_annual_days", "REAL NOT NULL DEFAULT 0"}}));
    // Types not named here stay 'unlimited' with 0 default days. Compensatory leave becomes
    // 'earned' only while disabled; a site that has already enabled it keeps 'unlimited'. Sick
    // leave gets 30 days and personal leave 14.
    VEKO_TRY(
        conn.exec_script("UPDATE attendance_leave_types SET quota_mode='statutory_annual' WHERE "
                         "code='annual';"
                         "UPDATE attendance_leave_types SET quota_mode='earned' WHERE "
                         "code='comp_off' AND enabled=0;"
                         "UPDATE attendance_leave_types SET default_annual_days=30 WHERE "
                         "code='sick';"
                         "UPDATE attendance_leave_types SET default_annual_days=14 WHERE "
                         "code='personal';"));
  }
  // These two columns need no seed beyond their defaults, so they are handled apart from the
  // guarded groups around them.
  for (const Column& c : {Column{"label_en", "TEXT NOT NULL DEFAULT ''"},
                          Column{"proof_rule", "TEXT NOT NULL DEFAULT 'none'"}}) {
    VEKO_TRY_ASSIGN(const bool exists, leave_type_column_exists(conn, c.name));
    if (!exists)
      VEKO_TRY(add_column_if_missing(conn, "attendance_leave_types", c.name, c.definition));
  }
  VEKO_TRY_ASSIGN(const bool has_category, leave_type_column_exists(conn, "category"));
  // Runs once, when the column is new: the business trip type gets its own category and is
  // switched on. Its label changes only if it is still '公差' and no row already uses '公出', so two
  // types do not end up with the same label.
  if (!has_category) {
    VEKO_TRY(add_column_if_missing(conn, "attendance_leave_types", "category",
                                   "TEXT NOT NULL DEFAULT 'leave'"));
    VEKO_TRY(
        conn.exec_script("UPDATE attendance_leave_types SET category='official_trip',enabled=1 "
                         "WHERE code='business_trip';"
                         "UPDATE attendance_leave_types SET label='公出' WHERE "
                         "code='business_trip' AND label='公差' "
                         "AND NOT EXISTS(SELECT 1 FROM attendance_leave_types WHERE "
                         "label='公出');"));
  }
  return {};
}

// A decimal number from a former setting; absent or unreadable is none.
std::optional<double> setting_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double v = 0;
  const char* end = text->data() + text->size();
  // from_chars ignores the locale and does not skip leading spaces. The whole text must be
  // consumed: "25.03" is read, while "25.03m" and an empty string give none.
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Falls back to 200 when the text is absent, unreadable, only partly numeric, zero or negative:
// "150" gives 150, but "150m" and "-5" give 200.
std::int64_t setting_radius(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  if (!text) return 200;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  return ec == std::errc() && ptr == end && v > 0 ? v : 200;
}

Result<void> punch_locations(Connection& conn) {
  VEKO_TRY(create_tables(conn, {"attendance_locations"}));
  VEKO_TRY(add_column_if_missing(conn, "attendance_locations", "follow_host_net",
                                 "INTEGER NOT NULL DEFAULT 0"));
  VEKO_TRY_ASSIGN(const auto rows,
                  conn.query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_locations"));
  VEKO_TRY_ASSIGN(const auto migrated, read_setting(conn, "attendance_locations_migrated_v1"));
  // Only an empty table is filled, and only once. Without the marker, an administrator who deleted
  // every location would see the former one return at the next open.
  if (rows != 0 || migrated.value_or("") == "1") return {};

  VEKO_TRY_ASSIGN(const auto lat_text, read_setting(conn, "attendance_gps_lat"));
  VEKO_TRY_ASSIGN(const auto lng_text, read_setting(conn, "attendance_gps_lng"));
  VEKO_TRY_ASSIGN(const auto radius_text, read_setting(conn, "attendance_gps_radius_m"));
  VEKO_TRY_ASSIGN(const auto mode_text, read_setting(conn, "attendance_mobile_punch_mode"));
  VEKO_TRY_ASSIGN(const auto enabled_text, read_setting(conn, "attendance_mobile_punch_enabled"));
  VEKO_TRY_ASSIGN(const auto rules, load_ip_rules(conn));
  const auto lat = setting_number(lat_text), lng = setting_number(lng_text);
  // With none of the former settings in use there is nothing to carry over. No marker is written
  // either, so the check is repeated on the next open. One readable coordinate is enough to go on.
  if (!lat && !lng && !mode_text && enabled_text.value_or("") != "1" && rules.empty()) return {};

  // An unreadable stored mode reads as the table's default, as locations are
  // read.
  const std::string mode =
      mode_text ? parse_location_mode(*mode_text).value_or("ip_or_gps") : std::string("gps");
  // The former single set of settings becomes one enabled location with an empty device list. Its
  // mode is 'gps' when none was stored, and its radius has already passed through setting_radius.
  VEKO_TRY(
      conn.execute("INSERT INTO "
                   "attendance_locations(name,mode,gps_lat,gps_lng,gps_"
                   "radius_m,ip_rules_json,"
                   "devices_json,enabled,sort_order) "
                   "VALUES('預設打卡地點',?1,?2,?3,?4,?5,'[]',1,0)",
                   mode, lat, lng, setting_radius(radius_text), ip_rule_items_to_json(rules)));
  // Written after the insert, so a failed insert does not mark the move as done.
  VEKO_TRY(write_setting(conn, "attendance_locations_migrated_v1", "1"));
  return {};
}

Result<void> attendance_groups(Connection& conn) {
  VEKO_TRY(create_tables(conn, {"attendance_groups", "attendance_group_history"}));
  // Existing groups take these defaults, for example no outings, a 120-minute weekly cap, no
  // overtime cap minutes and compensatory leave that expires after 12 months.
  return add_columns(conn, "attendance_groups",
                     {{"annual_rule", "TEXT NOT NULL DEFAULT ''"},
                      {"annual_start_month", "INTEGER NOT NULL DEFAULT 1"},
                      {"outing_enabled", "INTEGER NOT NULL DEFAULT 0"},
                      {"outing_week_cap_minutes", "INTEGER NOT NULL DEFAULT 120"},
                      {"ot_cap_mode", "TEXT NOT NULL DEFAULT ''"},
                      {"ot_cap_minutes", "INTEGER NOT NULL DEFAULT 0"},
                      {"ot_cap_action", "TEXT NOT NULL DEFAULT 'warn'"},
                      {"after_hours_minutes", "INTEGER NOT NULL DEFAULT 0"},
                      {"after_hours_required", "INTEGER NOT NULL DEFAULT 0"},
                      {"after_hours_full_only", "INTEGER NOT NULL DEFAULT 0"},
                      {"comp_expiry_months", "INTEGER NOT NULL DEFAULT 12"},
                      {"comp_expiry_month", "INTEGER NOT NULL DEFAULT 0"},
                      {"comp_on_expiry", "TEXT NOT NULL DEFAULT 'pay'"}});
}

Result<void> event_snapshots(Connection& conn) {
  // Checked before the column is added, since the backfill must run only once. Repeating it would
  // overwrite recorded directions with whatever the device is set to now.
  VEKO_TRY_ASSIGN(const bool has_direction,
                  has_column(conn, "roveva_events", "device_direction_snapshot"));
  if (!has_direction) {
    VEKO_TRY(add_column_if_missing(conn, "roveva_events", "device_direction_snapshot", "TEXT"));
    // Takes the device's present direction, as no earlier one was recorded. An event whose device
    // is not configured falls back to 'single'. The query needs configured_devices.direction,
    // which device_columns adds.
    VEKO_TRY(
        conn.exec_script("UPDATE roveva_events SET device_direction_snapshot=COALESCE((SELECT "
                         "d.direction FROM "
                         "configured_devices d WHERE "
                         "d.device_key=roveva_events.source_device),'single')"));
  }
  // Nullable and not backfilled here, so events stored earlier keep NULL in them.
  VEKO_TRY(add_columns(conn, "roveva_events",
                       {{"person_no_snapshot", "INTEGER"},
                        {"alias_snapshot", "TEXT"},
                        {"emp_id_snapshot", "TEXT"},
                        {"dept_id_snapshot", "INTEGER"},
                        {"dept_name_snapshot", "TEXT"},
                        {"title_snapshot", "TEXT"},
                        {"door_name_snapshot", "TEXT"},
                        {"area_snapshot", "TEXT"},
                        {"deny_reason_snapshot", "TEXT"}}));
  // The columns from user_no on are NOT NULL with 0 or empty defaults, so commands stored earlier
  // show those values; the others stay NULL.
  VEKO_TRY(add_columns(conn, "door_commands",
                       {{"door_name_snapshot", "TEXT"},
                        {"area_snapshot", "TEXT"},
                        {"direction_snapshot", "TEXT"},
                        {"key_id", "INTEGER"},
                        {"user_no", "INTEGER NOT NULL DEFAULT 0"},
                        {"name_snapshot", "TEXT NOT NULL DEFAULT ''"},
                        {"dept_snapshot", "TEXT NOT NULL DEFAULT ''"},
                        {"dept_id_snapshot", "INTEGER NOT NULL DEFAULT 0"},
                        {"emp_id_snapshot", "TEXT NOT NULL DEFAULT ''"}}));
  VEKO_TRY(add_column_if_missing(conn, "configured_devices", "mobile_open",
                                 "INTEGER NOT NULL DEFAULT 0"));
  VEKO_TRY(
      add_columns(conn, "punch_mobile_meta",
                  {{"location_id", "INTEGER"}, {"location_name", "TEXT NOT NULL DEFAULT ''"}}));
  VEKO_TRY(seed_setting(conn, "attendance_day_cutoff", "03:59"));
  return seed_setting(conn, "attendance_leave_day_minutes", "480");
}

Result<void> lifts(Connection& conn) {
  VEKO_TRY(conn.exec_script(schema::kLiftTables));
  VEKO_TRY_ASSIGN(const auto sql, stored_definition(conn, "lift_cars"));
  // The phrase comes from a check that allowed only 1 or 2. The replacement uses BETWEEN, so the
  // test fails on the next open and the rebuild is not repeated.
  if (contains(sql, "IN (1,2)"))
    VEKO_TRY(rebuild_table(conn, "lift_cars", kLiftCarsColumns, ""));
  return add_column_if_missing(conn, "users", "lift_floors", "TEXT NOT NULL DEFAULT ''");
}

// ---- payroll shapes, person links, item origins ----

Result<void> payroll_shapes(Connection& conn) {
  VEKO_TRY_ASSIGN(const auto items, table_create_sql(conn, "payroll_items"));
  // A CHECK list cannot be extended in place, so a definition without 'adjustment' is replaced.
  // The new definition has to contain that literal for this to happen only once.
  if (items && !contains(*items, "'adjustment'")) {
    VEKO_TRY(rebuild_table(conn, "payroll_items", table_def("payroll_items").columns,
                                      "CREATE INDEX IF NOT EXISTS payroll_items_month ON "
                                      "payroll_items(month,user_no,id)"));
  }
  VEKO_TRY_ASSIGN(const auto profiles, stored_definition(conn, "payroll_profiles"));
  // Comparing without blanks or case finds the constraint however it was spelled. Uniqueness by
  // user number would stand in the way of the person-based indexes created at the end.
  if (contains(normalised(profiles), "unique(user_no,effective_from)")) {
    VEKO_TRY(rebuild_table(conn, "payroll_profiles",
                                      table_def("payroll_profiles").columns,
                                      "CREATE INDEX IF NOT EXISTS payroll_profiles_effective ON "
                                      "payroll_profiles(user_no,effective_from DESC)"));
  }
  VEKO_TRY_ASSIGN(const auto overrides, stored_definition(conn, "payroll_month_overrides"));
  VEKO_TRY_ASSIGN(const bool has_id, has_column(conn, "payroll_month_overrides", "id"));
  // Either sign is enough: a primary key on user number and month, or no `id` column. The copy
  // leaves out `id` if the old table had none.
  if (contains(normalised(overrides), "primarykey(user_no,month)") || !has_id)
    VEKO_TRY(rebuild_table(conn, "payroll_month_overrides",
                                      table_def("payroll_month_overrides").columns, ""));

  // Both columns must exist before the partial indexes, whose WHERE clauses refer to person_id.
  VEKO_TRY(add_person_id_column(conn, "payroll_profiles"));
  VEKO_TRY(add_person_id_column(conn, "payroll_month_overrides"));
  return conn.exec_script(std::string(kPersonLinkedPayrollIndexes));
}

Result<void> payroll_item_origins(Connection& conn) {
  // The marker is claimed before the work, so both must be in the caller's transaction. The order
  // of the two updates matters: the first marks rows that match every field as 'legacy_import',
  // and the second sees only those still 'manual' and marks the ones that merely mention the trial
  // or close texts as 'unknown'.
  VEKO_TRY_ASSIGN(const bool first, claim_applied_marker(conn, "payroll_item_origin_v1"));
  if (!first) return {};
  // Rows the former month close wrote, recognised by every field it set.
  return conn.exec_script(
      "UPDATE payroll_items SET origin='legacy_import' WHERE origin='manual'"
      " AND ((label='加班費（考勤試算）' AND kind='earning')"
      "  OR (label IN ('病假半薪扣款（考勤試算）','病假逾 30 "
      "日不支薪扣款（考勤試算）',"
      "'事假不支薪扣款（考勤試算）') AND kind='deduction'))"
      " AND substr(note,1,length('考勤月結 v'))='考勤月結 v'"
      " AND substr(note,-length('僅供試算'))='僅供試算' AND "
      "length(note)>=length('考勤月結 v僅供試算')"
      " AND payment_date=month||'-01' AND withholding_method='monthly_table'"
      " AND nhi_company_salary=0 AND nhi_employee_bonus=0;"
      "UPDATE payroll_items SET origin='unknown' WHERE origin='manual'"
      " AND (instr(label,'考勤試算')>0 OR instr(note,'考勤月結')>0);");
}

Result<void> payslips_and_person_links(Connection& conn) {
  // Both columns are nullable, so runs stored before this carry neither a publication time nor a
  // publisher.
  VEKO_TRY(
      add_columns(conn, "payroll_runs", {{"published_at", "TEXT"}, {"published_by", "INTEGER"}}));
  VEKO_TRY(create_tables(conn, {"payroll_payslip_reads"}));
  return backfill_person_links(conn);
}

// ---- leave requests, approvals, attachments, keys, indexes ----

Result<void> drop_objects_mentioning(Connection& conn, std::string_view table) {
  // SQLite can refuse to rename a table while a view or trigger refers to something that no longer
  // exists, so these objects go first. The search is for a substring, so an object that mentions a
  // longer name containing this one is dropped too.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT type,name FROM sqlite_master WHERE type IN "
                                        "('trigger','view') AND instr(sql,?1)>0"));
  st.bind_all(table);
  // The statements are collected and run after the read, so the schema does not change while
  // sqlite_master is being stepped through.
  std::string ddl;
  VEKO_TRY(st.each_row([&](Statement& r) {
    ddl += fmt::format("DROP {} IF EXISTS {};", r.text(0) == "view" ? "VIEW" : "TRIGGER",
                       quote_identifier(r.text(1)));
  }));
  return conn.exec_script(ddl);
}

Result<void> leave_requests_current(Connection& conn) {
  VEKO_TRY_ASSIGN(const auto done, read_setting(conn, "migration_leave_requests_v3"));
  VEKO_TRY_ASSIGN(const auto cols, table_columns(conn, "attendance_leave_requests"));
  // This marker holds a time instead of 'pending' or 'applied'; its presence alone counts. A
  // database with the oldest shape passes through the rebuild in leave_request_v2_and_days and
  // then this one in the same run.
  if (!done && !cols.empty()) {
    VEKO_TRY(drop_objects_mentioning(conn, "attendance_leave_requests"));
    // Also removes the trigger by name, whatever its text mentions.
    VEKO_TRY(conn.exec_script("DROP TRIGGER IF EXISTS attendance_leave_requests_bind_person"));
    const std::string create = fmt::format("CREATE TABLE attendance_leave_requests_v3({})",
                                           table_def("attendance_leave_requests").columns);
    // The two placeholders in the message receive the row counts before and after the copy.
    VEKO_TRY(counted_rebuild(conn, "attendance_leave_requests", "attendance_leave_requests_v3",
                             create, kLeaveRequestIndexes, "假單表重建筆數不符：{} → {}"));
    VEKO_TRY(
        conn.exec_script("INSERT OR REPLACE INTO app_settings(key,value) VALUES("
                         "'migration_leave_requests_v3',datetime('now','+8 hours'))"));
    // The person-link step already ran in payslips_and_person_links, but the table has been
    // replaced since then, so it runs again.
    VEKO_TRY(backfill_person_links(conn));
  }
  // Outside the marker test, so a database whose table was rebuilt earlier still gains these
  // columns.
  VEKO_TRY(add_columns(conn, "attendance_leave_requests",
                       {{"trip_location", "TEXT NOT NULL DEFAULT ''"},
                        {"delegate_external", "TEXT NOT NULL DEFAULT ''"}}));
  VEKO_TRY(add_columns(conn, "attendance_overtime_requests",
                       {{"apply_timing", "TEXT NOT NULL DEFAULT ''"},
                        {"pay_type", "TEXT NOT NULL DEFAULT 'none'"}}));
  VEKO_TRY(create_tables(conn, {"attendance_day_tags"}));
  return add_column_if_missing(conn, "attendance_overtime_requests", "import_batch",
                               "TEXT NOT NULL DEFAULT ''");
}

Result<void> account_person_links(Connection& conn) {
  VEKO_TRY(add_column_if_missing(conn, "auth_account_people", "person_id", "INTEGER"));
  // The update fills only rows without a link whose user still exists, and takes the identity that
  // is not retired, since a user number may also appear on a retired one. With no such identity
  // the link stays NULL and is tried again on the next open. The trigger does the same for rows
  // inserted later without a person_id.
  return conn.exec_script(
      "CREATE INDEX IF NOT EXISTS auth_account_people_person ON "
      "auth_account_people(person_id);"
      "UPDATE auth_account_people SET person_id=(SELECT p.id FROM "
      "person_identity p WHERE "
      "p.user_no=auth_account_people.user_no AND p.retired_at IS NULL) WHERE "
      "person_id IS NULL "
      "AND EXISTS(SELECT 1 FROM users u WHERE "
      "u.user_no=auth_account_people.user_no);"
      "CREATE TRIGGER IF NOT EXISTS auth_account_people_bind_person AFTER "
      "INSERT ON "
      "auth_account_people WHEN NEW.person_id IS NULL BEGIN UPDATE "
      "auth_account_people SET "
      "person_id=(SELECT id FROM person_identity WHERE user_no=NEW.user_no AND "
      "retired_at IS NULL) "
      "WHERE account_id=NEW.account_id; END;");
}

// Describes a table whose list of kinds was fixed by a CHECK. `index_sql` restores the index lost
// in the rebuild and is empty where there is none to restore.
struct KindListTable {
  std::string_view table;
  std::string_view column;
  std::string_view index_sql;
};

// Cuts " CHECK(<column> IN (...))" out of a stored definition; nullopt when
// absent.
std::optional<std::string> without_kind_check(std::string_view sql, std::string_view column) {
  // Only this exact spelling is found. "kind TEXT NOT NULL CHECK(kind IN ('a','b')), x" becomes
  // "kind TEXT NOT NULL, x". The first "))" after the match is taken as the end, so no listed
  // value may contain those two characters.
  const std::string needle = fmt::format("CHECK({} IN (", column);
  const auto at = sql.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto close = sql.find("))", at);
  if (close == std::string_view::npos) return std::nullopt;
  auto start = at;
  while (start > 0 && std::isspace(static_cast<unsigned char>(sql[start - 1]))) --start;
  return std::string(sql.substr(0, start)) + std::string(sql.substr(close + 2));
}

Result<void> approval_tables(Connection& conn) {
  VEKO_TRY(create_tables(
      conn, {"approval_workflows", "approval_workflow_steps", "attendance_request_steps"}));
  constexpr KindListTable kTables[] = {
      {"approval_workflows", "request_kind", ""},
      {"attendance_request_steps", "kind",
       "CREATE INDEX IF NOT EXISTS attendance_request_steps_active ON "
       "attendance_request_steps(status,kind)"},
      {"attendance_request_approvals", "kind",
       "CREATE INDEX IF NOT EXISTS attendance_request_approvals_request ON "
       "attendance_request_approvals(kind,request_id)"},
  };
  for (const auto& t : kTables) {
    VEKO_TRY_ASSIGN(const auto sql, stored_definition(conn, t.table));
    auto shortened = without_kind_check(sql, t.column);
    // No check left to cut means the table already accepts any kind; this makes the rebuild happen
    // once per table.
    if (!shortened) continue;
    const std::string new_name = fmt::format("{}_w8", t.table);
    // Replaces only the first occurrence, which is the name after CREATE TABLE, because
    // counted_rebuild expects a statement that creates the temporary name. A quoted name keeps its
    // quotes.
    if (const auto at = shortened->find(t.table); at != std::string::npos)
      shortened->replace(at, t.table.size(), new_name);
    // The doubled braces survive this first formatting as "{}", and counted_rebuild then fills
    // them with the two counts.
    VEKO_TRY(counted_rebuild(conn, t.table, new_name, *shortened, t.index_sql,
                             fmt::format("{} 重建筆數不符：{{}} → {{}}", t.table)));
  }
  VEKO_TRY(
      add_column_if_missing(conn, "approval_workflows", "custom", "INTEGER NOT NULL DEFAULT 0"));
  VEKO_TRY(create_tables(conn, {"attendance_leave_cancellations"}));
  // Covers a table created before these columns existed; on a table that has them nothing changes.
  return add_columns(conn, "attendance_leave_cancellations",
                     {{"decided_by", "INTEGER"},
                      {"review_note", "TEXT NOT NULL DEFAULT ''"},
                      {"cancel_dates", "TEXT NOT NULL DEFAULT ''"}});
}

Result<void> request_steps(Connection& conn) {
  // Comes before the loop, so the system workflows are in place when requests are given their
  // steps.
  VEKO_TRY(ensure_system_workflows(conn));
  for (const auto& k : workflow_request_kinds()) {
    // Picks pending requests without a single step row, so a request that already has steps is not
    // given a second set. The table name is formatted into the text because SQLite cannot bind it.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(fmt::format(
                                 "SELECT x.id FROM {} x WHERE x.status='pending' AND NOT EXISTS("
                                 "SELECT 1 FROM attendance_request_steps s WHERE s.kind=?1 AND "
                                 "s.request_id=x.id) ORDER BY x.id",
                                 k.table)));
    st.bind_all(k.kind);
    std::vector<std::int64_t> ids;
    VEKO_TRY(st.each_row([&](Statement& r) { ids.push_back(r.int64(0)); }));
    // Steps are created after the query has been read to its end, as that query itself looks at
    // attendance_request_steps.
    for (auto id : ids) VEKO_TRY(create_request_steps(conn, k.kind, id));
    // Closes steps left open on requests that are no longer pending. A note or time already
    // recorded is kept; only empty ones are filled, so running this on each open does not rewrite
    // history.
    VEKO_TRY(conn.execute(
        fmt::format("UPDATE attendance_request_steps SET status='cancelled',"
                    "note=CASE WHEN note='' THEN '申請已結案' ELSE note END,"
                    "acted_at=COALESCE(NULLIF(acted_at,''),datetime('now','+8 hours')) "
                    "WHERE kind=?1 AND status IN ('waiting','active') AND request_id "
                    "IN "
                    "(SELECT id FROM {} WHERE status<>'pending')",
                    k.table),
        k.kind));
  }
  return {};
}

Result<void> attachments_keys_and_indexes(Connection& conn) {
  VEKO_TRY(create_tables(conn, {"attendance_leave_attachments", "attendance_attachment_uploads"}));
  VEKO_TRY(conn.exec_script(schema::kMobileKeysTable));
  VEKO_TRY(conn.exec_script(schema::kPushSubscriptionsTable));
  // The indexes rely on columns added earlier: person_kind and employment_status by
  // people_and_access, and person_no_snapshot by event_snapshots.
  return conn.exec_script(
      "DROP INDEX IF EXISTS attendance_punch_source_lookup;"
      "CREATE INDEX IF NOT EXISTS idx_users_employment_status ON "
      "users(employment_status);"
      "CREATE INDEX IF NOT EXISTS idx_users_person_kind ON users(person_kind);"
      "CREATE INDEX IF NOT EXISTS idx_events_person_time ON "
      "roveva_events(person_no_snapshot,event_time);");
}

}  // namespace

// The order is part of the contract. Stages are added before the leave table is copied, device
// directions before events are backfilled from them, payroll tables are reshaped before their rows
// are classified, and the step tables exist before requests receive steps. The first failure stops
// the sequence and is returned. Rebuilds and markers rely on the transaction opened in
// run_schema_steps, so a call outside one could leave a table half replaced or a marker set
// without its work.
Result<void> apply_attendance_payroll_steps(Connection& conn) {
  VEKO_TRY(drop_former_tables(conn));
  VEKO_TRY(create_attendance_tables(conn));
  VEKO_TRY(payroll_source_versions_shape(conn));
  VEKO_TRY(payroll_columns(conn));
  VEKO_TRY(leave_request_v2_and_days(conn));
  VEKO_TRY(device_columns(conn));
  VEKO_TRY(leave_types(conn));
  VEKO_TRY(punch_locations(conn));
  VEKO_TRY(attendance_groups(conn));
  VEKO_TRY(event_snapshots(conn));
  VEKO_TRY(lifts(conn));
  VEKO_TRY(payroll_shapes(conn));
  VEKO_TRY(payroll_item_origins(conn));
  VEKO_TRY(payslips_and_person_links(conn));
  VEKO_TRY(leave_requests_current(conn));
  VEKO_TRY(account_person_links(conn));
  VEKO_TRY(approval_tables(conn));
  VEKO_TRY(request_steps(conn));
  return attachments_keys_and_indexes(conn);
}

}  // namespace veko::db
