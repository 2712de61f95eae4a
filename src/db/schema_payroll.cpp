/*
 * Holds the payroll and approval tables as constant SQLite text and lends the whole array to
 * callers through one function. Nothing is executed here: table_def searches the span by name,
 * create_statement wraps the column text in a create statement, and create_tables sends the result
 * to the connection. The column text carries many of the data rules itself, as NOT NULL, CHECK,
 * UNIQUE and primary keys, so a bad write fails in SQLite whichever module sends it. Because
 * tables are created with IF NOT EXISTS, editing a column here shapes new tables only; a table
 * already in a database keeps its old columns until something rebuilds or alters it.
 */
#include "db/schema_payroll.h"

namespace veko::db {
namespace {

// Adjacent literals join with nothing between them, so each column needs its own comma, a clause
// split over two literals needs its space, and the last column has no comma because the closing
// parenthesis follows. Table constraints such as UNIQUE(month,version) must come after the
// columns. Mandatory text that may be unknown defaults to '', while nullable columns such as
// approved_at stay NULL until set. The amount rule of payroll_items lets an 'adjustment' hold -500
// but rejects a 'deduction' of -500, so deductions are stored as positive numbers. Stored
// timestamps are UTC plus 8 hours, so compare them with values shifted alike.
constexpr TableDef kTables[] = {
    {"payroll_source_versions",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "source_key TEXT NOT NULL,"
     "source_title TEXT NOT NULL,"
     "source_url TEXT NOT NULL,"
     "payload BLOB NOT NULL,"
     "sha256 TEXT NOT NULL,"
     "record_count INTEGER NOT NULL CHECK(record_count>0),"
     "effective_from TEXT NOT NULL DEFAULT '',"
     "applicable_from TEXT NOT NULL DEFAULT '',"
     "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN "
     "('pending','active','superseded','revoked')),"
     "retrieved_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "reviewed_by INTEGER,"
     "reviewed_at TEXT",
     "CREATE INDEX IF NOT EXISTS payroll_source_versions_latest ON "
     "payroll_source_versions(source_key,id DESC);"},
    {"payroll_profiles",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "user_no INTEGER NOT NULL REFERENCES users(user_no),"
     "effective_from TEXT NOT NULL,"
     "base_salary INTEGER NOT NULL CHECK(base_salary>=0),"
     "pay_type TEXT NOT NULL DEFAULT 'monthly' CHECK(pay_type IN "
     "('monthly','daily','hourly','part_time')),"
     "daily_rate INTEGER NOT NULL DEFAULT 0 CHECK(daily_rate BETWEEN 0 AND 1000000000),"
     "hourly_rate INTEGER NOT NULL DEFAULT 0 CHECK(hourly_rate BETWEEN 0 AND 1000000000),"
     "labor_wage INTEGER NOT NULL CHECK(labor_wage>=0),"
     "disaster_wage INTEGER NOT NULL DEFAULT 0 CHECK(disaster_wage>=0),"
     "health_wage INTEGER NOT NULL CHECK(health_wage>=0),"
     "pension_wage INTEGER NOT NULL CHECK(pension_wage>=0),"
     "health_dependents INTEGER NOT NULL DEFAULT 0 CHECK(health_dependents BETWEEN 0 AND 3),"
     "tax_dependents INTEGER NOT NULL DEFAULT 0 CHECK(tax_dependents BETWEEN 0 AND 11),"
     "monthly_withholding_method TEXT NOT NULL DEFAULT 'table' CHECK(monthly_withholding_method IN "
     "('table','five_percent')),"
     "tax_residency TEXT NOT NULL DEFAULT 'unverified' CHECK(tax_residency IN "
     "('resident','nonresident','unverified')),"
     "employer_pension_rate REAL NOT NULL DEFAULT 6 CHECK(employer_pension_rate BETWEEN 6 AND 100),"
     "voluntary_pension_rate REAL NOT NULL DEFAULT 0 CHECK(voluntary_pension_rate BETWEEN 0 AND 6),"
     "disaster_rate_bp INTEGER NOT NULL DEFAULT 0 CHECK(disaster_rate_bp BETWEEN 0 AND 200),"
     "work_time_type TEXT NOT NULL DEFAULT 'full_time' CHECK(work_time_type IN "
     "('full_time','part_time')),"
     "labor_status TEXT NOT NULL DEFAULT 'standard' CHECK(labor_status IN "
     "('standard','disaster_only','other_unit','none')),"
     "health_status TEXT NOT NULL DEFAULT 'standard' CHECK(health_status IN "
     "('standard','other_unit','none')),"
     "pension_status TEXT NOT NULL DEFAULT 'standard' CHECK(pension_status IN ('standard','none')),"
     "grade_overrides TEXT NOT NULL DEFAULT '',"
     "insured_from TEXT NOT NULL DEFAULT '',"
     "included INTEGER NOT NULL DEFAULT 1 CHECK(included IN (0,1)),"
     "exception_note TEXT NOT NULL DEFAULT '',"
     "person_id INTEGER,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS payroll_profiles_effective ON "
     "payroll_profiles(user_no,effective_from DESC);"},
    {"payroll_items",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "month TEXT NOT NULL,"
     "user_no INTEGER NOT NULL REFERENCES users(user_no),"
     "kind TEXT NOT NULL CHECK(kind IN ('earning','bonus','deduction','adjustment')),"
     "label TEXT NOT NULL,"
     "amount INTEGER NOT NULL CHECK(kind='adjustment' OR amount>=0),"
     "note TEXT NOT NULL DEFAULT '',"
     "payment_date TEXT NOT NULL DEFAULT '',"
     "withholding_method TEXT NOT NULL DEFAULT 'monthly_table' CHECK(withholding_method IN "
     "('monthly_table','nonmonthly_5','none')),"
     "nhi_company_salary INTEGER NOT NULL DEFAULT 0 CHECK(nhi_company_salary IN (0,1)),"
     "nhi_employee_bonus INTEGER NOT NULL DEFAULT 0 CHECK(nhi_employee_bonus IN (0,1)),"
     "adjustment_target TEXT NOT NULL DEFAULT '' CHECK(adjustment_target IN "
     "('','base_wage','overtime','meal','after_tax')),"
     "origin TEXT NOT NULL DEFAULT 'manual' CHECK(origin IN ('manual','legacy_import','unknown')),"
     "person_id INTEGER,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS payroll_items_month ON payroll_items(month,user_no,id);"},
    {"payroll_runs",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "month TEXT NOT NULL,"
     "version INTEGER NOT NULL,"
     "status TEXT NOT NULL CHECK(status IN ('preview','approved','reopened')),"
     "snapshot_json TEXT NOT NULL,"
     "snapshot_sha256 TEXT NOT NULL,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "approved_by INTEGER,"
     "approved_at TEXT,"
     "reopen_reason TEXT NOT NULL DEFAULT '',"
     "published_at TEXT,"
     "published_by INTEGER,"
     "UNIQUE(month,version)",
     "CREATE INDEX IF NOT EXISTS payroll_runs_month ON payroll_runs(month,version DESC);"},
    {"payroll_recurring_items",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL REFERENCES person_identity(id),"
     "kind TEXT NOT NULL CHECK(kind IN ('allowance','meal','deduction')),"
     "label TEXT NOT NULL,"
     "amount INTEGER NOT NULL CHECK(amount>0),"
     "counts_as_wage INTEGER NOT NULL DEFAULT 1 CHECK(counts_as_wage IN (0,1)),"
     "prorate_on_partial_month INTEGER NOT NULL DEFAULT 1 CHECK(prorate_on_partial_month IN (0,1)),"
     "withholding_method TEXT NOT NULL DEFAULT 'monthly_table' CHECK(withholding_method IN "
     "('monthly_table','none')),"
     "nhi_company_salary INTEGER NOT NULL DEFAULT 1 CHECK(nhi_company_salary IN (0,1)),"
     "from_month TEXT NOT NULL,"
     "to_month TEXT NOT NULL DEFAULT '',"
     "note TEXT NOT NULL DEFAULT '',"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS payroll_recurring_person ON "
     "payroll_recurring_items(person_id,from_month);"},
    {"payroll_minimum_wages",
     "effective_from TEXT PRIMARY KEY,"
     "monthly INTEGER NOT NULL CHECK(monthly>0),"
     "hourly INTEGER NOT NULL CHECK(hourly>0),"
     "source_note TEXT NOT NULL,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"payroll_disaster_rate_defaults",
     "effective_from TEXT PRIMARY KEY,"
     "rate_bp INTEGER NOT NULL CHECK(rate_bp BETWEEN 0 AND 200),"
     "source_note TEXT NOT NULL,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"payroll_month_overrides",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "user_no INTEGER NOT NULL REFERENCES users(user_no),"
     "month TEXT NOT NULL,"
     "insured_start TEXT NOT NULL DEFAULT '',"
     "insured_end TEXT NOT NULL DEFAULT '',"
     "health_moved_out INTEGER NOT NULL DEFAULT 0 CHECK(health_moved_out IN (0,1)),"
     "leave_prepaid INTEGER NOT NULL DEFAULT 0 CHECK(leave_prepaid IN (0,1)),"
     "person_id INTEGER,"
     "updated_by INTEGER NOT NULL,"
     "updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"payroll_payslip_reads",
     "run_id INTEGER NOT NULL REFERENCES payroll_runs(id),"
     "person_id INTEGER NOT NULL,"
     "read_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "PRIMARY KEY(run_id,person_id)",
     ""},
    {"approval_workflows",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name TEXT NOT NULL,"
     "request_kind TEXT NOT NULL,"
     "department_id INTEGER,"
     "position_ids TEXT NOT NULL DEFAULT '',"
     "leave_types TEXT NOT NULL DEFAULT '',"
     "enabled INTEGER NOT NULL DEFAULT 1,"
     "sort_order INTEGER NOT NULL DEFAULT 100,"
     "is_system INTEGER NOT NULL DEFAULT 0,"
     "custom INTEGER NOT NULL DEFAULT 0",
     ""},
    {"approval_workflow_steps",
     "workflow_id INTEGER NOT NULL,"
     "step_no INTEGER NOT NULL CHECK(step_no BETWEEN 1 AND 10),"
     "step_name TEXT NOT NULL,"
     "approver_kind TEXT NOT NULL CHECK(approver_kind IN "
     "('delegate','manager','dept_manager','position','staff')),"
     "approver_ref INTEGER,"
     "assigns_delegate INTEGER NOT NULL DEFAULT 0,"
     "final_if_minutes_le INTEGER,"
     "fallback_account_id INTEGER,"
     "PRIMARY KEY(workflow_id,step_no)",
     ""},
};

}  // namespace

std::span<const TableDef> payroll_table_defs() {
  // The array converts to a span that takes its length from the array type, so a new table needs
  // only a new entry and no count to update. The span copies nothing: it points at kTables, which
  // has static storage and views string literals, so the span and references to its elements stay
  // valid for the whole run. table_def relies on this when it returns a reference to an element
  // after its own copy of the span is gone. A local array here would leave those references
  // dangling. Being constexpr, the array is also ready before any dynamic initialization runs.
  return kTables;
}

}  // namespace veko::db
