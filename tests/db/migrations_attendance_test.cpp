/*
 * Checks what db::open_database does to a SQLite file: a new one gets the attendance and payroll
 * schema with its seed rows, an old one is converted in place, and a conversion that fails is
 * rolled back. Old states are written with raw_exec before the migration under test, and results
 * are read over a separate raw connection with rows_of and value_of. Rows come back as text, one
 * line per row with columns joined by a bar. Tests of repeated migrations call
 * force_full_migration between two opens.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "db/open.h"
#include "db/pool.h"
#include "raw_db.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

using test::raw_exec;
using test::raw_open;
using test::rows_of;
using test::value_of;

// Table names separated by blanks, which the fresh-database test splits with a stream. The
// compiler joins neighbouring literals without adding anything, so each piece except the last must
// end in a space; otherwise two names fuse into one that no database contains.
constexpr const char* kCatalogue =
    "pending_user_deletes users employment_history legacy_user_profiles "
    "controllers roveva_events "
    "door_commands punches roveva_groups legacy_roveva_group_map "
    "device_upload_attempts "
    "roveva_group_devices user_roveva time_zones holiday_dates "
    "timezone_editors timezone_profiles "
    "timezone_retired timezone_retired_refs migration_backups "
    "scheduled_backup_runs member_profiles "
    "member_share_links cameras camera_doors event_snapshots event_punch_links "
    "device_config_meta "
    "device_clock configured_devices device_probe_health auth_accounts "
    "auth_sessions auth_limits "
    "auth_remote_challenges auth_remote_devices auth_reset_challenges "
    "auth_audit "
    "auth_support_sessions auth_support_used auth_support_prefs "
    "auth_account_people auth_groups "
    "auth_group_permissions auth_account_groups auth_group_denied "
    "auth_account_prefs app_settings "
    "clock_sync_runs event_receipts event_transport_health device_link_log "
    "device_poll_stats "
    "event_transport_detail event_collection_notices todo_snoozes "
    "todo_dismissals queue_sessions "
    "queue_advances queue_holds apply_jobs apply_items apply_run_devices "
    "device_config_applied "
    "biometric_vault fingerprint_jobs fingerprint_job_items update_runs "
    "param_snapshots "
    "person_identity device_scans device_slots pending_clear notify_outbox "
    "branches hr_departments "
    "hr_positions hr_person_assignments hr_assignment_history person_photos "
    "approval_people "
    "approval_overrides hr_department_approvers attendance_shifts "
    "attendance_shift_segments "
    "attendance_rosters attendance_roster_days attendance_assignments "
    "attendance_calendar "
    "attendance_person_calendar attendance_corrections "
    "attendance_overtime_requests "
    "attendance_leave_requests attendance_leave_days attendance_leave_balances "
    "attendance_period_closes attendance_period_changes "
    "attendance_exception_acks "
    "attendance_close_exceptions attendance_wb_versions "
    "attendance_wb_assignments "
    "attendance_wb_days attendance_wb_published attendance_wb_confirmations "
    "attendance_wb_imports "
    "attendance_personal_outings attendance_after_hours_exemptions "
    "attendance_request_approvals "
    "payroll_source_versions payroll_profiles payroll_items payroll_runs "
    "payroll_recurring_items "
    "payroll_minimum_wages payroll_disaster_rate_defaults "
    "payroll_month_overrides "
    "legacy_card_dropped legacy_unbound_controllers legacy_group_missing_doors "
    "attendance_ip_rules "
    "punch_mobile_meta attendance_leave_types attendance_balance_adjustments "
    "attendance_comp_grants "
    "attendance_locations attendance_groups attendance_group_history lift_cars "
    "lift_floors "
    "lift_applied payroll_payslip_reads attendance_day_tags approval_workflows "
    "approval_workflow_steps attendance_request_steps "
    "attendance_leave_cancellations "
    "attendance_leave_attachments attendance_attachment_uploads mobile_keys "
    "auth_push_subscriptions";

// Reads the names of one kind of schema object, such as "table", "index" or "trigger", from
// sqlite_master. The type is pasted into the SQL text, so pass fixed words only. SQLite's own
// entries, such as sqlite_sequence and automatic indexes, are in the result too; check for single
// names rather than comparing whole sets.
std::set<std::string> names_of(db::Connection& c, const std::string& type) {
  std::set<std::string> names;
  std::istringstream rows(rows_of(c, "SELECT name FROM sqlite_master WHERE type='" + type + "'"));
  for (std::string n; std::getline(rows, n);) names.insert(n);
  return names;
}

// Opens through the full migration again on the next open of this path.
void force_full_migration(const std::string& path) {
  // Drops what this process remembers about the path. Changing the row below alone would not reach
  // anything already held in memory.
  db::forget_database_caches(path);
  // Overwrites the fingerprint so that it no longer matches the one the last migration stored.
  // This is an UPDATE, so it changes nothing when the row is absent: the database must have been
  // opened through db::open_database once before.
  raw_exec(path,
           "UPDATE app_settings SET value='0000000000000000' WHERE "
           "key='schema_migration_fingerprint'");
}

TEST(AttendanceSchema, FreshDatabaseHasEveryTableIndexAndSeed) {
  test::TempDir dir;
  const auto path = dir.file("main.db");
  auto opened = db::open_database(path);
  ASSERT_TRUE(opened) << opened.error().message;
  // The checks read through a raw connection, so they see what is in the file and do not depend on
  // the opened handle.
  auto c = raw_open(path);
  const auto tables = names_of(c, "table");
  std::istringstream want(kCatalogue);
  for (std::string t; want >> t;) EXPECT_TRUE(tables.contains(t)) << t << " missing";
  // Names that must not exist in a new database. The catalogue check above only finds missing
  // tables and would not notice extra ones.
  for (const char* gone : {"auth_account_team", "auth_account_permissions", "approval_scopes",
                           "external_touch", "holidays", "legacy_special_holidays",
                           "attendance_leave_requests_v3", "approval_workflows_w8"})
    EXPECT_FALSE(tables.contains(gone)) << gone;

  // Indexes are checked by name only. A changed column list or WHERE clause under the same name
  // would still pass here.
  const auto indexes = names_of(c, "index");
  for (const char* i :
       {"attendance_corrections_pending_unique", "attendance_leave_dates",
        "attendance_leave_person_overlap", "attendance_wb_published_date",
        "attendance_outings_open", "attendance_ot_exempt_open",
        "attendance_request_approvals_request", "attendance_request_steps_active",
        "attendance_leave_cancellations_one_pending", "payroll_source_versions_latest",
        "payroll_profiles_person_eff", "payroll_month_overrides_unlinked_month",
        "payroll_items_month", "lift_floors_relay", "auth_account_people_person",
        "idx_users_employment_status", "idx_events_person_time", "attendance_leave_days_person"})
    EXPECT_TRUE(indexes.contains(i)) << i;
  for (const char* t : {"auth_account_people_bind_person", "attendance_leave_requests_bind_person",
                        "attendance_leave_days_bind_person"})
    EXPECT_TRUE(names_of(c, "trigger").contains(t)) << t;

  // New databases get the same leave-type data as migrated ones.
  EXPECT_EQ(rows_of(c,
                    "SELECT code,quota_mode,default_annual_days,category,enabled FROM "
                    "attendance_leave_types WHERE code IN "
                    "('annual','comp_off','sick','personal',"
                    "'business_trip') ORDER BY code"),
            "annual|statutory_annual|0.0|leave|1\n"
            "business_trip|unlimited|0.0|official_trip|1\n"
            "comp_off|earned|0.0|leave|0\n"
            "personal|unlimited|14.0|leave|1\n"
            "sick|unlimited|30.0|leave|1\n");
  // The query above pins five leave types in detail; the total also catches a seed row that is
  // lost or added twice.
  EXPECT_EQ(value_of<std::int64_t>(c, "SELECT COUNT(*) FROM attendance_leave_types"), 13);
  // group_concat joins the approver kinds of all steps of a workflow, so a single word per line
  // also proves that each system workflow has exactly one step. Outings go to "staff", the other
  // four to "manager". A second step would show up as "manager,manager".
  EXPECT_EQ(rows_of(c,
                    "SELECT w.request_kind,w.name,group_concat(s.approver_kind) FROM "
                    "approval_workflows w JOIN approval_workflow_steps s ON "
                    "s.workflow_id=w.id "
                    "WHERE w.is_system=1 GROUP BY w.id ORDER BY w.id"),
            "leave|預設請假流程|manager\novertime|預設加班流程|manager\ncorrection|"
            "預設補打卡流程|manager\n"
            "outing|預設外出流程|staff\not_exempt|預設免延長加班流程|manager\n");
  EXPECT_EQ(rows_of(c,
                    "SELECT key,value FROM app_settings WHERE key IN "
                    "('attendance_day_cutoff',"
                    "'attendance_leave_day_minutes','attendance_workbench_"
                    "revision') ORDER BY key"),
            "attendance_day_cutoff|03:59\nattendance_leave_day_minutes|480\n"
            "attendance_workbench_revision|0\n");
  // A new database has no former punch settings to convert, so neither a location nor the marker
  // for that conversion may appear.
  EXPECT_EQ(value_of<std::int64_t>(c, "SELECT COUNT(*) FROM attendance_locations"), 0);
  EXPECT_EQ(value_of<std::int64_t>(c,
                                   "SELECT COUNT(*) FROM app_settings WHERE "
                                   "key='attendance_locations_migrated_v1'"),
            0);
}

// Tables as an older build left them: kind lists in checks, unique keys that
// are gone now, no payroll disaster wage, leave requests before sick and
// withdrawal.
constexpr const char* kOldShapes = R"sql(
CREATE TABLE users(user_no INTEGER PRIMARY KEY, card_tag INTEGER, card_display TEXT, emp_id TEXT,
  name TEXT, alias TEXT, pin INTEGER, dept1 INTEGER, dept2 INTEGER,
  employment_status TEXT NOT NULL DEFAULT 'active', employment_start TEXT, employment_end TEXT,
  person_kind TEXT NOT NULL DEFAULT 'staff', updated_at TEXT, lift_floors TEXT NOT NULL DEFAULT '');
INSERT INTO users(user_no,name) VALUES(1,'王小明'),(2,'李大華');
CREATE TABLE attendance_leave_requests(id INTEGER PRIMARY KEY AUTOINCREMENT, user_no INTEGER NOT NULL,
  start_date TEXT NOT NULL, end_date TEXT NOT NULL,
  leave_type TEXT NOT NULL CHECK(leave_type IN ('annual','sick','personal','official','other')),
  reason TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','approved','rejected')),
  requested_by INTEGER NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
  reviewed_by INTEGER, reviewed_at TEXT, review_note TEXT NOT NULL DEFAULT '');
CREATE TABLE payroll_profiles(id INTEGER PRIMARY KEY AUTOINCREMENT, user_no INTEGER NOT NULL,
  effective_from TEXT NOT NULL, base_salary INTEGER NOT NULL, labor_wage INTEGER NOT NULL,
  health_wage INTEGER NOT NULL, pension_wage INTEGER NOT NULL, health_dependents INTEGER NOT NULL DEFAULT 0,
  tax_dependents INTEGER NOT NULL DEFAULT 0, created_by INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), UNIQUE(user_no, effective_from));
INSERT INTO payroll_profiles(user_no,effective_from,base_salary,labor_wage,health_wage,pension_wage,created_by)
  VALUES(1,'2025-01-01',90000,45800,90000,90000,1),(2,'2025-01-01',40000,40100,40100,40100,1);
CREATE TABLE payroll_items(id INTEGER PRIMARY KEY AUTOINCREMENT, month TEXT NOT NULL, user_no INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('earning','bonus','deduction')), label TEXT NOT NULL,
  amount INTEGER NOT NULL CHECK(amount>=0), note TEXT NOT NULL DEFAULT '', created_by INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE payroll_month_overrides(user_no INTEGER NOT NULL, month TEXT NOT NULL,
  insured_start TEXT NOT NULL DEFAULT '', insured_end TEXT NOT NULL DEFAULT '', updated_by INTEGER NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), PRIMARY KEY(user_no,month));
INSERT INTO payroll_month_overrides(user_no,month,insured_start,updated_by) VALUES(1,'2025-03','2025-03-10',1);
CREATE TABLE payroll_source_versions(id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_key TEXT NOT NULL CHECK(source_key IN ('labor','health')), source_title TEXT NOT NULL,
  source_url TEXT NOT NULL, payload BLOB NOT NULL, sha256 TEXT NOT NULL, record_count INTEGER NOT NULL,
  effective_from TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','active','superseded')),
  retrieved_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), reviewed_by INTEGER, reviewed_at TEXT,
  UNIQUE(source_key,sha256));
INSERT INTO payroll_source_versions(source_key,source_title,source_url,payload,sha256,record_count)
  VALUES('labor','勞保','https://example.invalid/l',x'00','ab',3);
CREATE TABLE attendance_overtime_requests(id INTEGER PRIMARY KEY AUTOINCREMENT, user_no INTEGER NOT NULL,
  work_date TEXT NOT NULL, start_time TEXT NOT NULL, end_time TEXT NOT NULL, reason TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending', requested_by INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), reviewed_by INTEGER, reviewed_at TEXT,
  review_note TEXT NOT NULL DEFAULT '');
INSERT INTO attendance_overtime_requests(id,user_no,work_date,start_time,end_time,reason,status,requested_by,created_at)
  VALUES(1,1,'2025-03-03','18:00','20:00','上線','pending',1,'2025-03-03 17:00:00'),
        (2,2,'2025-03-04','18:00','19:00','盤點','approved',2,'2025-03-04 17:00:00');
CREATE TABLE approval_workflows(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  request_kind TEXT NOT NULL CHECK(request_kind IN ('leave','overtime','correction')), department_id INTEGER,
  position_ids TEXT NOT NULL DEFAULT '', leave_types TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 100, is_system INTEGER NOT NULL DEFAULT 0);
INSERT INTO approval_workflows(id,name,request_kind) VALUES(7,'業務部請假','leave');
UPDATE sqlite_sequence SET seq=40 WHERE name='approval_workflows';
CREATE TABLE attendance_request_steps(kind TEXT NOT NULL CHECK(kind IN ('leave','overtime','correction')),
  request_id INTEGER NOT NULL, step_no INTEGER NOT NULL, step_name TEXT NOT NULL, approver_kind TEXT NOT NULL,
  approver_ref INTEGER, assignee_account_id INTEGER, assigns_delegate INTEGER NOT NULL DEFAULT 0,
  final_if_minutes_le INTEGER, fallback_account_id INTEGER,
  status TEXT NOT NULL CHECK(status IN ('waiting','active','approved','rejected','skipped','cancelled')),
  acted_by INTEGER, note TEXT NOT NULL DEFAULT '', activated_at TEXT, acted_at TEXT,
  PRIMARY KEY(kind,request_id,step_no));
INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,status)
  VALUES('overtime',2,1,'主管審核','manager','active');
CREATE TABLE lift_cars(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  device_key TEXT NOT NULL UNIQUE, boards INTEGER NOT NULL DEFAULT 1 CHECK(boards IN (1,2)),
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
INSERT INTO lift_cars(name,device_key,boards) VALUES('A 棟','10.0.0.5:1621#1',2);
INSERT INTO lift_cars(name,device_key) VALUES('B 棟','10.0.0.6:1621#1');
DELETE FROM lift_cars WHERE name='B 棟';
)sql";

// Ten leave requests with ids up to 25; the highest id given out was 25.
std::string leave_rows() {
  // Request 25 is the odd one: user 2, pending, and three days long from 2024-02-28 to 2024-03-01.
  // The other nine are approved single days of user 1. The gaps between the ids matter, because a
  // copy that renumbered rows would turn 3,5,8 into 1,2,3 and be caught.
  std::string sql;
  const int ids[] = {3, 5, 8, 9, 12, 14, 17, 20, 22, 25};
  // Ids are given explicitly. On an AUTOINCREMENT table SQLite still raises the stored sequence to
  // the largest one, so it stands at 25 after the last row.
  for (int id : ids) {
    sql +=
        "INSERT INTO "
        "attendance_leave_requests(id,user_no,start_date,end_date,leave_"
        "type,reason,"
        "status,requested_by,created_at) VALUES(" +
        std::to_string(id) + "," + (id == 25 ? "2" : "1") + ",'2024-02-28','" +
        (id == 25 ? "2024-03-01" : "2024-02-28") + "','annual','休'," +
        (id == 25 ? "'pending'" : "'approved'") + ",1,'2024-02-20 09:00:00');";
  }
  return sql;
}

// Four items for one month that the migration must tell apart. The bonus checks the withholding
// method. The overtime item has the label and note of a month close but no payment date, since the
// old table lacks that column. The deduction has a calculated label with a hand-written note, and
// the allowance has no trace of a month close.
constexpr const char* kOldPayrollItems =
    "INSERT INTO "
    "payroll_items(month,user_no,kind,label,amount,note,created_by) VALUES"
    "('2025-02',1,'bonus','年終獎金',50000,'',1),"
    "('2025-02',1,'earning','加班費（考勤試算）',1200,'考勤月結 v3 "
    "僅供試算',1),"
    "('2025-02',2,'deduction','事假不支薪扣款（考勤試算）',800,'手動輸入',1),"
    "('2025-02',2,'earning','交通津貼',1500,'',1);";

// A database in the old shapes, filled before each test but not yet opened through
// db::open_database. Each test makes that first open itself, so it can look at the first migration
// or put edits between two of them.
class OldDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order is fixed: the table definitions come first, because the leave and payroll rows are
    // inserted into them.
    raw_exec(path_, std::string(kOldShapes) + leave_rows() + kOldPayrollItems);
  }
  test::TempDir dir_;
  // Initialised from dir_, which therefore has to be declared first.
  std::string path_ = dir_.file("old.db");
};

// Walks through every old table after a single open. For the request steps it expects three
// outcomes: pending leave 25 and pending overtime 1 each gain an active step dated from the
// request's creation time, while overtime 2, already approved but with a step still active, has
// that step cancelled with a note. Later checks also insert rows that the old constraints would
// have rejected.
TEST_F(OldDatabase, OneFullMigrationKeepsRowsIdsAndSequences) {
  auto opened = db::open_database(path_);
  ASSERT_TRUE(opened) << opened.error().message;
  auto c = raw_open(path_);

  // Leave requests: the same ten rows and ids, and new ids continue after 25.
  EXPECT_EQ(value_of<std::string>(c, "SELECT group_concat(id) FROM attendance_leave_requests"),
            "3,5,8,9,12,14,17,20,22,25");
  // The sequence lives in sqlite_sequence, apart from the table, so rebuilding a table by copying
  // rows and renaming has to keep it deliberately.
  EXPECT_EQ(value_of<std::int64_t>(c,
                                   "SELECT seq FROM sqlite_sequence WHERE "
                                   "name='attendance_leave_requests'"),
            25);
  // 'menstrual' is not in the leave type list of the old CHECK, so this row is accepted only if
  // that constraint was replaced.
  raw_exec(path_,
           "INSERT INTO "
           "attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,"
           "requested_by) VALUES(1,'2025-05-01','2025-05-01','menstrual','x',1)");
  // Confirms both that the insert took effect and that it received 25 + 1, not an id from one of
  // the gaps.
  EXPECT_EQ(value_of<std::int64_t>(c, "SELECT MAX(id) FROM attendance_leave_requests"), 26);
  // SQLite cannot alter a CHECK in place. The stored CREATE TABLE text is searched because it
  // shows whether the table was really rebuilt with the new status list; the old one allowed only
  // pending, approved and rejected.
  EXPECT_TRUE(value_of<std::string>(c,
                                    "SELECT sql FROM sqlite_master WHERE "
                                    "name='attendance_leave_requests'")
                  .find("'cancelled'") != std::string::npos);
  // Covers the ten old rows, which need a backfill, and also row 26, inserted above without a
  // person_id. That one can only be filled by the schema itself at insert time, so the count fails
  // if either path is lost.
  EXPECT_EQ(value_of<std::int64_t>(c,
                                   "SELECT COUNT(*) FROM attendance_leave_requests WHERE "
                                   "person_id IS NULL"),
            0);
  // A request over a leap day gives one leave day per calendar day.
  EXPECT_EQ(rows_of(c,
                    "SELECT work_date,units,slot_start,slot_end FROM "
                    "attendance_leave_days "
                    "WHERE request_id=25 ORDER BY work_date"),
            "2024-02-28|1.0|0|1440\n2024-02-29|1.0|0|1440\n2024-03-01|1.0|0|1440\n");

  // Payroll: disaster wage from the pension wage, capped; bonuses taxed as
  // non-monthly.
  EXPECT_EQ(rows_of(c,
                    "SELECT user_no,disaster_wage,person_id IS NOT NULL "
                    "FROM payroll_profiles ORDER BY user_no"),
            "1|72800|1\n2|40100|1\n");
  // Only the bonus gets 'nonmonthly_5'; the other kinds use the monthly table. An origin is
  // 'manual' when neither label nor note points to a month close. One hint without a full match
  // gives 'unknown', as for the overtime item without a payment date and the deduction with a
  // hand-written note.
  EXPECT_EQ(rows_of(c,
                    "SELECT label,withholding_method,origin FROM "
                    "payroll_items ORDER BY id"),
            "年終獎金|nonmonthly_5|manual\n"
            "加班費（考勤試算）|monthly_table|unknown\n"
            "事假不支薪扣款（考勤試算）|monthly_table|unknown\n"
            "交通津貼|monthly_table|manual\n");
  // The old table had the key (user_no, month) and no id column, so the row has to gain an id
  // while its month and insured start date stay as they were.
  EXPECT_EQ(rows_of(c,
                    "SELECT id IS NOT NULL,user_no,month,insured_start FROM "
                    "payroll_month_overrides"),
            "1|1|2025-03|2025-03-10\n");
  // The old row had an empty effective_from, and applicable_from did not exist. The new column
  // must stay empty here rather than receive an invented date.
  EXPECT_EQ(rows_of(c, "SELECT id,source_key,applicable_from FROM payroll_source_versions"),
            "1|labor|\n");
  // Repeats the source key and hash of the existing row and uses the status 'revoked'. The old
  // UNIQUE(source_key, sha256) and the old status CHECK would each reject it, so both must be
  // gone.
  raw_exec(path_,
           "INSERT INTO "
           "payroll_source_versions(source_key,source_title,source_url,payload,"
           "sha256,"
           "record_count,status) VALUES('labor','勞保','u',x'00','ab',3,'revoked')");

  // Kind lists are gone from the workflow tables; ids and the sequence stay.
  EXPECT_EQ(rows_of(c, "SELECT id,name FROM approval_workflows WHERE is_system=0"),
            "7|業務部請假\n");
  // The only old workflow has id 7 while the sequence was set to 40. Numbering from the largest
  // existing id would give 8 to 12, so 41 to 45 proves that the sequence itself was carried over.
  EXPECT_EQ(rows_of(c, "SELECT id FROM approval_workflows WHERE is_system=1 ORDER BY id"),
            "41\n42\n43\n44\n45\n")
      << "the system workflows continue after the kept high-water mark 40";
  // 'leave_cancel' is outside the old kind list of leave, overtime and correction, so the old
  // CHECK would refuse this row.
  raw_exec(path_,
           "INSERT INTO "
           "attendance_request_steps(kind,request_id,step_no,step_name,"
           "approver_kind,status)"
           " VALUES('leave_cancel',1,1,'主管審核','manager','active')");

  // Request steps: a pending request without steps gets them, a decided one has
  // none open.
  EXPECT_EQ(rows_of(c,
                    "SELECT "
                    "kind,request_id,step_no,step_name,status,COALESCE("
                    "activated_at,''),note FROM "
                    "attendance_request_steps WHERE kind IN "
                    "('overtime','leave') ORDER BY kind,request_id"),
            "leave|25|1|主管審核|active|2024-02-20 09:00:00|\n"
            "overtime|1|1|主管審核|active|2025-03-03 17:00:00|\n"
            "overtime|2|1|主管審核|cancelled||申請已結案\n");
  // The open chooses as filing does: the enabled custom leave workflow applies to everyone.
  EXPECT_EQ(
      value_of<std::string>(c, "SELECT workflow_name FROM attendance_leave_requests WHERE id=25"),
      "業務部請假");

  // Every rebuilt table keeps its high-water mark: a deleted car's id is not reused.
  raw_exec(path_,
           "UPDATE lift_cars SET boards=4; INSERT INTO lift_cars(name,device_key) "
           "VALUES('C 棟','10.0.0.7:1621#1')");
  // Car 1 was kept, car 2 was deleted before the migration, and the new car must get 3. If the
  // rebuild lost the sequence, the next id would be 2 again. The value boards=4 also shows that
  // the old limit of 1 or 2 is gone, and the new car falls back to the default of 1.
  EXPECT_EQ(rows_of(c, "SELECT id,name,boards FROM lift_cars"), "1|A 棟|4\n3|C 棟|1\n");
}

// Fault: every full migration set a bonus back to 'nonmonthly_5', undoing the administrator's choice.
TEST_F(OldDatabase, BonusWithholdingChoiceSurvivesEveryLaterFullMigration) {
  ASSERT_TRUE(db::open_database(path_));
  auto c = raw_open(path_);
  // Proves that the first migration did set the bonus. Without this starting point the later
  // checks would also pass on a migration that never touches the column.
  ASSERT_EQ(value_of<std::string>(c, "SELECT withholding_method FROM payroll_items WHERE kind='bonus'"),
            "nonmonthly_5");
  // Stands for the administrator's edit. It has to come after the first open, because the old
  // table has no withholding_method column.
  raw_exec(path_, "UPDATE payroll_items SET withholding_method='monthly_table' WHERE kind='bonus'");
  // Two rounds, because the second starts from a database that a repeated migration has already
  // written. A step that only misbehaves on that state would slip through a single round.
  for (int i = 0; i < 2; ++i) {
    force_full_migration(path_);
    ASSERT_TRUE(db::open_database(path_));
    // The connection c was opened before the loop and is reused. SQLite notices a changed schema
    // and prepares the statement again, so each read sees the latest committed state.
    EXPECT_EQ(value_of<std::string>(c, "SELECT withholding_method FROM payroll_items WHERE kind='bonus'"),
              "monthly_table");
  }
}

TEST_F(OldDatabase, LaterFullMigrationsRepeatOnlyWhatTheyShould) {
  ASSERT_TRUE(db::open_database(path_));
  // Three edits, each of which a repeated backfill would undo: the wage would return to 40100, the
  // bonus to 'nonmonthly_5', and request 25 would get its three leave days back. All three are
  // made after the first open, since the columns and the leave day table come from the migration.
  raw_exec(path_,
           "UPDATE payroll_profiles SET disaster_wage=0 WHERE user_no=2;"
           "UPDATE payroll_items SET withholding_method='monthly_table' "
           "WHERE kind='bonus';"
           "DELETE FROM attendance_leave_days WHERE request_id=25;");
  force_full_migration(path_);
  auto again = db::open_database(path_);
  ASSERT_TRUE(again) << again.error().message;
  auto c = raw_open(path_);
  // Zero is the telling value here. A backfill that treated 0 as "not filled in yet" would write
  // 40100 again, so the step has to depend on the column being newly added.
  EXPECT_EQ(value_of<std::int64_t>(c, "SELECT disaster_wage FROM payroll_profiles WHERE user_no=2"),
            0)
      << "a manual edit after the column existed stays";
  EXPECT_EQ(
      value_of<std::string>(c, "SELECT withholding_method FROM payroll_items WHERE kind='bonus'"),
      "monthly_table")
      << "an administrator's withholding choice stays";
  // Request 25 is still there with its dates, so a backfill that looked for requests without day
  // rows would recreate them. Only a record that the step has already run prevents this.
  EXPECT_EQ(
      value_of<std::int64_t>(c, "SELECT COUNT(*) FROM attendance_leave_days WHERE request_id=25"),
      0)
      << "the leave-day backfill runs once";
  // Tables that were rebuilt on the first open pass through the migration a second time; the ids
  // must survive that as well.
  EXPECT_EQ(value_of<std::string>(c, "SELECT group_concat(id) FROM attendance_leave_requests"),
            "3,5,8,9,12,14,17,20,22,25");
}

// A payroll item counts as imported from a month close only when label, kind, note and payment
// date all fit. The first two rows do, and they also show that the version in the note may be
// followed by a space or a full-width colon. The next three each break the pattern: a deduction
// label on an earning, a payment date in the wrong month, and an ordinary label with a note that
// mentions the month close. The last has no such trace.
TEST(AttendanceMigration, LegacyMonthCloseItemsAreRecognisedByEveryField) {
  test::TempDir dir;
  const auto path = dir.file("m.db");
  // This open creates the current tables, including payment_date, which the rows inserted below
  // need.
  ASSERT_TRUE(db::open_database(path));
  // Rewind the item-origin marker as a build before it would have left things.
  raw_exec(path,
           "DELETE FROM app_settings WHERE key='payroll_item_origin_v1';"
           "INSERT INTO "
           "payroll_items(month,user_no,kind,label,amount,note,payment_date,created_"
           "by) VALUES"
           "('2025-02',1,'earning','加班費（考勤試算）',1200,'考勤月結 v3 "
           "僅供試算','2025-02-01',1),"
           "('2025-02',1,'deduction','病假逾 30 "
           "日不支薪扣款（考勤試算）',300,'考勤月結 v2：僅供試算','2025-02-01',1),"
           "('2025-02',1,'earning','事假不支薪扣款（考勤試算）',300,'考勤月結 v2 "
           "僅供試算','2025-02-01',1),"
           "('2025-02',1,'earning','加班費（考勤試算）',1200,'考勤月結 v3 "
           "僅供試算','2025-03-01',1),"
           "('2025-02',1,'earning','全勤獎金',1000,'由考勤月結帶入','',1),"
           "('2025-02',1,'earning','交通津貼',1500,'','',1);");
  // The item-origin step runs inside the full migration, so deleting its marker is not enough; the
  // migration itself has to run again.
  force_full_migration(path);
  ASSERT_TRUE(db::open_database(path));
  auto c = raw_open(path);
  // Near misses become 'unknown' instead of 'manual', so an item with some sign of a month close
  // is never passed off as typed in by hand.
  EXPECT_EQ(rows_of(c, "SELECT origin FROM payroll_items ORDER BY id"),
            "legacy_import\nlegacy_import\nunknown\nunknown\nunknown\nmanual\n");
}

TEST(AttendanceMigration, FormerPunchSettingsBecomeOneLocation) {
  // Coordinates alone give the mode 'gps', and so does the old enabled flag of 1. A stored mode is
  // trimmed, so ' ip ' works, but 'GPS' in capitals is not recognised and ends as 'ip_or_gps'. A
  // radius of -5 falls back to 200, and a latitude of 'north' is dropped. With the flag at 0 and
  // only a radius left, no location is made.
  struct Case {
    const char* settings;  // rows for app_settings
    const char* rule;      // an allowed network, or empty
    std::string location;  // mode|lat|lng|radius|ip_rules_json, or empty for none
  } cases[] = {
      {"('attendance_gps_lat','25.033'),('attendance_gps_lng','121.565'),('"
       "attendance_gps_radius_m','150')",
       "", "gps|25.033|121.565|150|[]"},
      {"('attendance_mobile_punch_enabled','1'),('attendance_gps_radius_m','-5'"
       ")",
       "", "gps|||200|[]"},
      {"('attendance_mobile_punch_mode',' ip ')", "('總部','192.168.1.0/24',1)",
       R"(ip|||200|[{"label":"總部","cidr":"192.168.1.0/24","enabled":true}])"},
      {"('attendance_mobile_punch_mode','GPS'),('attendance_gps_lat','north')", "",
       "ip_or_gps|||200|[]"},
      {"('attendance_mobile_punch_enabled','0'),('attendance_gps_radius_m','"
       "300')",
       "", ""},
  };
  for (const auto& k : cases) {
    // Each case gets its own directory and database, because a location or marker left by one case
    // would change the next.
    test::TempDir dir;
    const auto path = dir.file("loc.db");
    std::string sql = std::string(
                          "CREATE TABLE app_settings(key TEXT PRIMARY "
                          "KEY, value TEXT NOT NULL);"
                          "INSERT INTO app_settings VALUES") +
                      k.settings + ";";
    // An empty string means no rule. The whole table is then left out, so these cases also check
    // that the migration copes with a database that never had it.
    if (*k.rule) {
      sql +=
          "CREATE TABLE attendance_ip_rules(id INTEGER PRIMARY KEY "
          "AUTOINCREMENT, label TEXT NOT NULL,"
          "cidr TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
          "created_at TEXT NOT NULL DEFAULT '');"
          "INSERT INTO attendance_ip_rules(label,cidr,enabled) VALUES" +
          std::string(k.rule) + ";";
    }
    raw_exec(path, sql);
    auto opened = db::open_database(path);
    ASSERT_TRUE(opened) << opened.error().message;
    auto c = raw_open(path);
    // COALESCE turns NULL coordinates into empty text, which is why a location without them reads
    // 'gps|||200|[]'. When no location is expected the result must be entirely empty, so the
    // closing newline is added only for a real row.
    EXPECT_EQ(rows_of(c,
                      "SELECT "
                      "mode,COALESCE(gps_lat,''),COALESCE(gps_lng,''),gps_"
                      "radius_m,ip_rules_json "
                      "FROM attendance_locations WHERE name='預設打卡地點'"),
              k.location.empty() ? "" : k.location + "\n")
        << k.settings;
    // The marker goes together with the location: value 1 when one was created, and no such row
    // when there was nothing to convert.
    EXPECT_EQ(value_of<std::int64_t>(c,
                                     "SELECT COUNT(*) FROM app_settings WHERE "
                                     "key='attendance_locations_migrated_v1' AND value='1'"),
              k.location.empty() ? 0 : 1)
        << k.settings;
  }
}

TEST(AttendanceMigration, FailureInsideTheTransactionLeavesNoStepAndNoFingerprint) {
  test::TempDir dir;
  const auto path = dir.file("fail.db");
  // The workflow steps table already exists and refuses writes: the system
  // workflows, late in the transaction, fail as a full disk would.
  raw_exec(path, std::string(kOldShapes) + leave_rows() +
                     "CREATE TABLE approval_workflow_steps(workflow_id INTEGER NOT NULL,"
                     "step_no INTEGER NOT NULL, step_name TEXT NOT NULL, approver_kind "
                     "TEXT NOT NULL,"
                     "approver_ref INTEGER, assigns_delegate INTEGER NOT NULL DEFAULT 0,"
                     "final_if_minutes_le INTEGER, fallback_account_id INTEGER,"
                     "PRIMARY KEY(workflow_id,step_no));"
                     "CREATE TRIGGER refuse_workflows BEFORE INSERT ON "
                     "approval_workflow_steps "
                     "BEGIN SELECT RAISE(ABORT,'database or disk is full'); END;");
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the transaction open.
  // The steps before it disappear only if the migration rolls back the whole transaction itself,
  // which is what the checks below look for.
  auto opened = db::open_database(path);
  ASSERT_FALSE(opened);
  // The trigger's own text must reach the caller unchanged. It also proves that the open failed at
  // the intended place and not earlier for some other reason.
  EXPECT_EQ(opened.error().message, "database or disk is full");

  auto c = raw_open(path);
  const auto tables = names_of(c, "table");
  // None of these tables is in the old database, so finding one would mean that a migration step
  // was kept.
  for (const char* t :
       {"attendance_shifts", "attendance_wb_versions", "payroll_runs", "attendance_leave_types",
        "attendance_locations", "attendance_leave_cancellations", "mobile_keys"})
    EXPECT_FALSE(tables.contains(t)) << t << " left from a rolled-back step";
  // The exact old column list, in order. A person_id or any other new column would show that the
  // table was altered or rebuilt despite the failure.
  EXPECT_EQ(value_of<std::string>(c,
                                  "SELECT group_concat(name) FROM "
                                  "pragma_table_info('attendance_leave_requests')"),
            "id,user_no,start_date,end_date,leave_type,reason,status,requested_"
            "by,created_at,reviewed_by,"
            "reviewed_at,review_note");
  // The sequence of the old table must be back at its old value too, since a rebuild writes to
  // sqlite_sequence.
  EXPECT_EQ(value_of<std::int64_t>(c,
                                   "SELECT seq FROM sqlite_sequence WHERE "
                                   "name='attendance_leave_requests'"),
            25);
  // The test accepts app_settings being there or not. If it is, it may hold no fingerprint and
  // none of the step markers, because a marker without its step would make the next open skip work
  // that was never done.
  if (tables.contains("app_settings")) {
    EXPECT_EQ(rows_of(c,
                      "SELECT key FROM app_settings WHERE key IN "
                      "('schema_migration_fingerprint',"
                      "'attendance_leave_days_backfill_v1','migration_leave_requests_v3',"
                      "'person_link_backfill_v1','attendance_day_cutoff')"),
              "");
  }
  // SQLite starts user_version at 0 and stores it in the database header, where a change is rolled
  // back with the transaction. Any other value would claim a finished migration.
  EXPECT_EQ(value_of<std::int64_t>(c, "PRAGMA user_version"), 0);

  // Without the fault the next open runs the whole migration.
  raw_exec(path, "DROP TRIGGER refuse_workflows");
  // The same file is opened again without being restored first, so this passes only if the failed
  // attempt left nothing that blocks a second one.
  auto retried = db::open_database(path);
  ASSERT_TRUE(retried) << retried.error().message;
  // All ten old requests must arrive once: a lost copy would give fewer, and a copy repeated after
  // the failed attempt would give more.
  EXPECT_EQ(value_of<std::int64_t>(c, "SELECT COUNT(*) FROM attendance_leave_requests"), 10);
}

}  // namespace
}  // namespace veko
