/*
 * Describes the attendance tables as constant data: each entry has a table name, the text between
 * the parentheses of its CREATE TABLE, and the index statements that go with it, or an empty
 * string. The caller gets the whole list as a span and has to build the CREATE TABLE statement
 * itself, whereas the index text is already complete SQL. Requests, their steps and their
 * approvals are linked by kind and request id without foreign keys, so deleting a request leaves
 * its steps and approvals behind. Shifts, rosters and assignments default created_at to UTC; the
 * other timestamp defaults add eight hours.
 */
#include "db/schema_attendance.h"

namespace veko::db {
namespace {

// Adjacent literals join into one string, so each column but the last needs its own trailing
// comma, and each index statement its semicolon. Segment offsets are minutes that may run into the
// next day: 22:00 to 06:00 is 1320 to 1800, within the limits of 1440 and 2880. Partial unique
// indexes restrict only open rows, such as one outing with status 'out' per user or one pending
// cancellation per leave, so close the old row before inserting another. An exemption blocks its
// person and date while pending or approved. A personal calendar row needs a shift_id exactly when
// its kind is 'shift'.
constexpr TableDef kTables[] = {
    {"attendance_shifts",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name TEXT NOT NULL COLLATE NOCASE UNIQUE,"
     "start_minute INTEGER NOT NULL,"
     "end_minute INTEGER NOT NULL,"
     "break_start_minute INTEGER,"
     "break_end_minute INTEGER,"
     "late_grace INTEGER NOT NULL DEFAULT 0,"
     "early_grace INTEGER NOT NULL DEFAULT 0,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now'))",
     ""},
    {"attendance_shift_segments",
     "shift_id INTEGER NOT NULL,"
     "segment_no INTEGER NOT NULL CHECK(segment_no BETWEEN 1 AND 4),"
     "start_offset INTEGER NOT NULL CHECK(start_offset>=0 AND start_offset<1440),"
     "end_offset INTEGER NOT NULL CHECK(end_offset>start_offset AND end_offset<=2880),"
     "PRIMARY KEY(shift_id,segment_no),"
     "FOREIGN KEY(shift_id) REFERENCES attendance_shifts(id) ON DELETE CASCADE",
     ""},
    {"attendance_rosters",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name TEXT NOT NULL COLLATE NOCASE UNIQUE,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now'))",
     ""},
    {"attendance_roster_days",
     "roster_id INTEGER NOT NULL,"
     "weekday INTEGER NOT NULL CHECK(weekday BETWEEN 0 AND 6),"
     "workday_shift_id INTEGER,"
     "holiday_mode TEXT NOT NULL DEFAULT 'same' CHECK(holiday_mode IN ('same','rest','shift')),"
     "holiday_shift_id INTEGER,"
     "PRIMARY KEY(roster_id,weekday)",
     ""},
    {"attendance_assignments",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL,"
     "roster_id INTEGER NOT NULL,"
     "starts_on TEXT NOT NULL,"
     "ends_on TEXT,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now'))",
     "CREATE INDEX IF NOT EXISTS attendance_assignment_person ON "
     "attendance_assignments(person_id,starts_on,ends_on);"},
    {"attendance_calendar",
     "date TEXT PRIMARY KEY,"
     "kind TEXT NOT NULL CHECK(kind IN ('holiday','workday','rest','shift')),"
     "shift_id INTEGER,"
     "name TEXT NOT NULL DEFAULT ''",
     ""},
    {"attendance_person_calendar",
     "user_no INTEGER NOT NULL REFERENCES users(user_no),"
     "date TEXT NOT NULL,"
     "kind TEXT NOT NULL CHECK(kind IN ('rest','shift')),"
     "shift_id INTEGER,"
     "name TEXT NOT NULL DEFAULT '',"
     "created_by INTEGER NOT NULL DEFAULT 0,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "PRIMARY KEY(user_no,date),"
     "CHECK((kind='rest' AND shift_id IS NULL) OR (kind='shift' AND shift_id IS NOT NULL))",
     "CREATE INDEX IF NOT EXISTS attendance_person_calendar_date ON "
     "attendance_person_calendar(date,user_no);"},
    {"attendance_corrections",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "user_no INTEGER NOT NULL,"
     "work_date TEXT NOT NULL,"
     "punch_date TEXT NOT NULL,"
     "punch_time TEXT NOT NULL,"
     "punch_kind TEXT NOT NULL CHECK(punch_kind IN ('in','out')),"
     "reason TEXT NOT NULL,"
     "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','approved','rejected')),"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "reviewed_by INTEGER,"
     "reviewed_at TEXT,"
     "review_note TEXT NOT NULL DEFAULT '',"
     "stage INTEGER NOT NULL DEFAULT 1,"
     "person_id INTEGER",
     "CREATE INDEX IF NOT EXISTS attendance_corrections_day ON "
     "attendance_corrections(work_date,status,user_no);"
     "CREATE UNIQUE INDEX IF NOT EXISTS attendance_corrections_pending_unique ON "
     "attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind) WHERE "
     "status='pending';"},
    {"attendance_overtime_requests",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "user_no INTEGER NOT NULL,"
     "work_date TEXT NOT NULL,"
     "start_time TEXT NOT NULL,"
     "end_time TEXT NOT NULL,"
     "reason TEXT NOT NULL,"
     "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','approved','rejected')),"
     "requested_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "reviewed_by INTEGER,"
     "reviewed_at TEXT,"
     "review_note TEXT NOT NULL DEFAULT '',"
     "stage INTEGER NOT NULL DEFAULT 1,"
     "person_id INTEGER,"
     "apply_timing TEXT NOT NULL DEFAULT '',"
     "pay_type TEXT NOT NULL DEFAULT 'none',"
     "import_batch TEXT NOT NULL DEFAULT ''",
     "CREATE INDEX IF NOT EXISTS attendance_overtime_day ON "
     "attendance_overtime_requests(work_date,status,user_no);"},
    {"attendance_leave_requests",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "user_no INTEGER NOT NULL,"
     "start_date TEXT NOT NULL,"
     "end_date TEXT NOT NULL,"
     "leave_type TEXT NOT NULL,"
     "reason TEXT NOT NULL,"
     "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN "
     "('pending','approved','rejected','withdrawn','cancelled')),"
     "requested_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "reviewed_by INTEGER,"
     "reviewed_at TEXT,"
     "review_note TEXT NOT NULL DEFAULT '',"
     "duration_kind TEXT NOT NULL DEFAULT 'full_day' CHECK(duration_kind IN "
     "('full_day','half_day','hours')),"
     "part TEXT NOT NULL DEFAULT '',"
     "start_time TEXT NOT NULL DEFAULT '',"
     "end_time TEXT NOT NULL DEFAULT '',"
     "person_id INTEGER,"
     "stage INTEGER NOT NULL DEFAULT 1,"
     "doc_no TEXT NOT NULL DEFAULT '',"
     "delegate_person_id INTEGER,"
     "delegate_note TEXT NOT NULL DEFAULT '',"
     "workflow_name TEXT NOT NULL DEFAULT ''",
     "CREATE INDEX IF NOT EXISTS attendance_leave_dates ON "
     "attendance_leave_requests(start_date,end_date,status,user_no);"
     "CREATE INDEX IF NOT EXISTS attendance_leave_person_overlap ON "
     "attendance_leave_requests(user_no,status,start_date,end_date);"},
    {"attendance_leave_days",
     "request_id INTEGER NOT NULL,"
     "user_no INTEGER NOT NULL,"
     "leave_type TEXT NOT NULL,"
     "work_date TEXT NOT NULL,"
     "units REAL NOT NULL DEFAULT 1,"
     "slot_start INTEGER NOT NULL DEFAULT 0,"
     "slot_end INTEGER NOT NULL DEFAULT 1440,"
     "person_id INTEGER,"
     "PRIMARY KEY(request_id,work_date)",
     "CREATE INDEX IF NOT EXISTS attendance_leave_days_quota ON "
     "attendance_leave_days(user_no,leave_type,work_date,request_id);"},
    {"attendance_leave_balances",
     "user_no INTEGER NOT NULL,"
     "year INTEGER NOT NULL,"
     "leave_type TEXT NOT NULL,"
     "entitled_days REAL NOT NULL DEFAULT 0 CHECK(entitled_days>=0 AND entitled_days<=366),"
     "carry_days REAL NOT NULL DEFAULT 0 CHECK(carry_days>=0 AND carry_days<=366),"
     "updated_by INTEGER NOT NULL,"
     "updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "person_id INTEGER,"
     "PRIMARY KEY(user_no,year,leave_type)",
     ""},
    {"attendance_period_closes",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "month TEXT NOT NULL,"
     "version INTEGER NOT NULL,"
     "status TEXT NOT NULL CHECK(status IN ('closed','reopened')),"
     "snapshot_json TEXT NOT NULL,"
     "snapshot_sha256 TEXT NOT NULL,"
     "closed_by INTEGER NOT NULL,"
     "closed_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "reopened_by INTEGER,"
     "reopened_at TEXT,"
     "reopen_reason TEXT NOT NULL DEFAULT '',"
     "UNIQUE(month,version)",
     "CREATE INDEX IF NOT EXISTS attendance_period_closes_status ON "
     "attendance_period_closes(month,status,version);"},
    {"attendance_period_changes",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "month TEXT NOT NULL,"
     "user_no INTEGER,"
     "punch_date TEXT NOT NULL,"
     "punch_time TEXT NOT NULL,"
     "source TEXT NOT NULL DEFAULT '',"
     "received_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "incorporated_close_id INTEGER",
     "CREATE INDEX IF NOT EXISTS attendance_period_changes_pending ON "
     "attendance_period_changes(month,incorporated_close_id);"},
    {"attendance_exception_acks",
     "person_id INTEGER NOT NULL,"
     "work_date TEXT NOT NULL,"
     "kind TEXT NOT NULL,"
     "fingerprint TEXT NOT NULL,"
     "reason TEXT NOT NULL,"
     "acked_by INTEGER NOT NULL,"
     "acked_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "PRIMARY KEY(person_id,work_date,kind)",
     ""},
    {"attendance_close_exceptions",
     "close_id INTEGER PRIMARY KEY,"
     "open_count INTEGER NOT NULL,"
     "counts_json TEXT NOT NULL,"
     "acknowledged_by INTEGER NOT NULL,"
     "acknowledged_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"attendance_wb_versions",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "family INTEGER NOT NULL,"
     "kind TEXT NOT NULL,"
     "name TEXT NOT NULL,"
     "payload TEXT NOT NULL,"
     "created_by INTEGER NOT NULL,"
     "archived_at TEXT,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_wb_versions_family ON "
     "attendance_wb_versions(kind,family,id);"},
    {"attendance_wb_assignments",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL REFERENCES person_identity(id),"
     "plan_id INTEGER NOT NULL REFERENCES attendance_wb_versions(id),"
     "starts_on TEXT NOT NULL,"
     "ends_on TEXT,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_wb_assignment_range ON "
     "attendance_wb_assignments(person_id,starts_on,ends_on);"},
    {"attendance_wb_days",
     "person_id INTEGER NOT NULL REFERENCES person_identity(id),"
     "work_date TEXT NOT NULL,"
     "payload TEXT NOT NULL,"
     "created_by INTEGER NOT NULL,"
     "PRIMARY KEY(person_id,work_date)",
     ""},
    {"attendance_wb_published",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL REFERENCES person_identity(id),"
     "work_date TEXT NOT NULL,"
     "payload TEXT NOT NULL,"
     "reason TEXT NOT NULL,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_wb_published_day ON "
     "attendance_wb_published(person_id,work_date,id DESC);"
     "CREATE INDEX IF NOT EXISTS attendance_wb_published_date ON "
     "attendance_wb_published(work_date,person_id,id DESC);"},
    {"attendance_wb_confirmations",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL,"
     "work_date TEXT NOT NULL,"
     "source_revision INTEGER NOT NULL,"
     "shift_index INTEGER NOT NULL,"
     "reason TEXT NOT NULL,"
     "created_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_wb_confirm_day ON "
     "attendance_wb_confirmations(person_id,work_date,id DESC);"},
    {"attendance_wb_imports",
     "actor INTEGER NOT NULL,"
     "preview TEXT NOT NULL,"
     "request_hash TEXT NOT NULL,"
     "result TEXT NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "PRIMARY KEY(actor,preview)",
     ""},
    {"attendance_personal_outings",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER,"
     "user_no INTEGER NOT NULL,"
     "work_date TEXT NOT NULL,"
     "out_at TEXT NOT NULL,"
     "return_at TEXT,"
     "return_manual INTEGER NOT NULL DEFAULT 0,"
     "minutes INTEGER NOT NULL DEFAULT 0,"
     "reason TEXT NOT NULL DEFAULT '',"
     "status TEXT NOT NULL DEFAULT 'out' CHECK(status IN "
     "('out','pending','approved','rejected','withdrawn')),"
     "stage INTEGER NOT NULL DEFAULT 1,"
     "requested_by INTEGER NOT NULL DEFAULT 0,"
     "reviewed_by INTEGER,"
     "reviewed_at TEXT,"
     "review_note TEXT NOT NULL DEFAULT '',"
     "leave_request_id INTEGER,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE UNIQUE INDEX IF NOT EXISTS attendance_outings_open ON "
     "attendance_personal_outings(user_no) WHERE status='out';"
     "CREATE INDEX IF NOT EXISTS attendance_outings_user_date ON "
     "attendance_personal_outings(user_no,work_date);"},
    {"attendance_after_hours_exemptions",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL,"
     "user_no INTEGER NOT NULL,"
     "work_date TEXT NOT NULL,"
     "quota_minutes INTEGER NOT NULL DEFAULT 0,"
     "reason TEXT NOT NULL DEFAULT '',"
     "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN "
     "('pending','approved','rejected','withdrawn','cancelled')),"
     "stage INTEGER NOT NULL DEFAULT 1,"
     "requested_by INTEGER NOT NULL DEFAULT 0,"
     "reviewed_by INTEGER,"
     "reviewed_at TEXT,"
     "review_note TEXT NOT NULL DEFAULT '',"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE UNIQUE INDEX IF NOT EXISTS attendance_ot_exempt_open ON "
     "attendance_after_hours_exemptions(person_id, work_date) WHERE status IN "
     "('pending','approved');"
     "CREATE INDEX IF NOT EXISTS attendance_ot_exempt_date_status ON "
     "attendance_after_hours_exemptions(work_date, status, user_no);"},
    {"attendance_request_approvals",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "kind TEXT NOT NULL,"
     "request_id INTEGER NOT NULL,"
     "stage INTEGER NOT NULL,"
     "decision TEXT NOT NULL CHECK(decision IN ('approved','rejected')),"
     "actor_id INTEGER NOT NULL,"
     "by_staff INTEGER NOT NULL DEFAULT 0,"
     "note TEXT NOT NULL DEFAULT '',"
     "at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_request_approvals_request ON "
     "attendance_request_approvals(kind,request_id);"},
    {"attendance_ip_rules",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "label TEXT NOT NULL,"
     "cidr TEXT NOT NULL,"
     "enabled INTEGER NOT NULL DEFAULT 1,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"attendance_leave_types",
     "code TEXT PRIMARY KEY,"
     "label TEXT NOT NULL,"
     "payroll_as TEXT NOT NULL CHECK(payroll_as IN "
     "('annual','sick','personal','menstrual','official','other')),"
     "enabled INTEGER NOT NULL DEFAULT 1,"
     "builtin INTEGER NOT NULL DEFAULT 0,"
     "sort_order INTEGER NOT NULL DEFAULT 100,"
     "doc_no_mode TEXT NOT NULL DEFAULT 'off' CHECK(doc_no_mode IN ('off','optional','required')),"
     "doc_no_label TEXT NOT NULL DEFAULT '公文號',"
     "attachment_mode TEXT NOT NULL DEFAULT 'off' CHECK(attachment_mode IN "
     "('off','optional','required')),"
     "delegate_mode TEXT NOT NULL DEFAULT 'off' CHECK(delegate_mode IN ('off','record','approve'))",
     ""},
    {"attendance_balance_adjustments",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL,"
     "year INTEGER NOT NULL,"
     "leave_type TEXT NOT NULL,"
     "delta_minutes INTEGER NOT NULL,"
     "reason TEXT NOT NULL,"
     "actor_id INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"attendance_comp_grants",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "person_id INTEGER NOT NULL,"
     "kind TEXT NOT NULL DEFAULT 'grant' CHECK(kind IN ('grant','deduct')),"
     "minutes INTEGER NOT NULL CHECK(minutes > 0),"
     "granted_on TEXT NOT NULL,"
     "expires_on TEXT NOT NULL,"
     "pay_class TEXT NOT NULL DEFAULT 'weekday' CHECK(pay_class IN ('weekday','rest')),"
     "on_expiry TEXT NOT NULL DEFAULT 'pay',"
     "target_grant_id INTEGER,"
     "reason TEXT NOT NULL DEFAULT '',"
     "actor_id INTEGER,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_comp_grants_person_exp ON "
     "attendance_comp_grants(person_id, expires_on, id);"},
    {"attendance_locations",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name TEXT NOT NULL,"
     "mode TEXT NOT NULL DEFAULT 'ip_or_gps',"
     "gps_lat REAL,"
     "gps_lng REAL,"
     "gps_radius_m INTEGER NOT NULL DEFAULT 200,"
     "ip_rules_json TEXT NOT NULL DEFAULT '[]',"
     "devices_json TEXT NOT NULL DEFAULT '[]',"
     "follow_host_net INTEGER NOT NULL DEFAULT 0,"
     "enabled INTEGER NOT NULL DEFAULT 1,"
     "archived_at TEXT,"
     "sort_order INTEGER NOT NULL DEFAULT 0,"
     "updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"attendance_groups",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "name TEXT NOT NULL,"
     "sort_order INTEGER NOT NULL DEFAULT 0,"
     "is_default INTEGER NOT NULL DEFAULT 0 CHECK(is_default IN (0,1)),"
     "scope_mode TEXT NOT NULL DEFAULT 'rules' CHECK(scope_mode IN ('all','rules')),"
     "dept_ids_json TEXT NOT NULL DEFAULT '[]',"
     "pos_ids_json TEXT NOT NULL DEFAULT '[]',"
     "include_person_ids_json TEXT NOT NULL DEFAULT '[]',"
     "exclude_person_ids_json TEXT NOT NULL DEFAULT '[]',"
     "plan_family INTEGER NOT NULL DEFAULT 0,"
     "plan_version_id INTEGER NOT NULL DEFAULT 0,"
     "punch_card INTEGER NOT NULL DEFAULT 1 CHECK(punch_card IN (0,1)),"
     "punch_mobile INTEGER NOT NULL DEFAULT 1 CHECK(punch_mobile IN (0,1)),"
     "location_ids_json TEXT NOT NULL DEFAULT '[]',"
     "device_keys_json TEXT NOT NULL DEFAULT '[]',"
     "compliance_enabled INTEGER NOT NULL DEFAULT 1 CHECK(compliance_enabled IN (0,1)),"
     "min_rest_minutes INTEGER NOT NULL DEFAULT 660,"
     "min_rest_reason TEXT NOT NULL DEFAULT '',"
     "max_consecutive_days INTEGER NOT NULL DEFAULT 6,"
     "variable_hours TEXT NOT NULL DEFAULT 'none' CHECK(variable_hours IN ('none','2w','4w','8w')),"
     "variable_start TEXT NOT NULL DEFAULT '',"
     "annual_rule TEXT NOT NULL DEFAULT '',"
     "annual_start_month INTEGER NOT NULL DEFAULT 1,"
     "outing_enabled INTEGER NOT NULL DEFAULT 0,"
     "outing_week_cap_minutes INTEGER NOT NULL DEFAULT 120,"
     "ot_cap_mode TEXT NOT NULL DEFAULT '',"
     "ot_cap_minutes INTEGER NOT NULL DEFAULT 0,"
     "ot_cap_action TEXT NOT NULL DEFAULT 'warn',"
     "after_hours_minutes INTEGER NOT NULL DEFAULT 0,"
     "comp_expiry_months INTEGER NOT NULL DEFAULT 12,"
     "comp_expiry_month INTEGER NOT NULL DEFAULT 0,"
     "comp_on_expiry TEXT NOT NULL DEFAULT 'pay',"
     "after_hours_required INTEGER NOT NULL DEFAULT 0,"
     "after_hours_full_only INTEGER NOT NULL DEFAULT 0,"
     "archived_at TEXT,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_groups_order ON attendance_groups(is_default, "
     "sort_order, id);"},
    {"attendance_group_history",
     "effective_from TEXT PRIMARY KEY,"
     "payload TEXT NOT NULL,"
     "updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
    {"attendance_day_tags",
     "person_id INTEGER NOT NULL,"
     "user_no INTEGER NOT NULL,"
     "work_date TEXT NOT NULL,"
     "tag TEXT NOT NULL,"
     "created_by INTEGER NOT NULL DEFAULT 0,"
     "updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "PRIMARY KEY(person_id, work_date, tag)",
     "CREATE INDEX IF NOT EXISTS attendance_day_tags_date ON attendance_day_tags(work_date, tag);"},
    {"attendance_request_steps",
     "kind TEXT NOT NULL,"
     "request_id INTEGER NOT NULL,"
     "step_no INTEGER NOT NULL,"
     "step_name TEXT NOT NULL,"
     "approver_kind TEXT NOT NULL,"
     "approver_ref INTEGER,"
     "assignee_account_id INTEGER,"
     "assigns_delegate INTEGER NOT NULL DEFAULT 0,"
     "final_if_minutes_le INTEGER,"
     "fallback_account_id INTEGER,"
     "status TEXT NOT NULL CHECK(status IN "
     "('waiting','active','approved','rejected','skipped','cancelled')),"
     "acted_by INTEGER,"
     "note TEXT NOT NULL DEFAULT '',"
     "activated_at TEXT,"
     "acted_at TEXT,"
     "PRIMARY KEY(kind,request_id,step_no)",
     "CREATE INDEX IF NOT EXISTS attendance_request_steps_active ON "
     "attendance_request_steps(status,kind);"},
    {"attendance_leave_cancellations",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "leave_request_id INTEGER NOT NULL,"
     "person_id INTEGER,"
     "reason TEXT NOT NULL,"
     "status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN "
     "('pending','approved','rejected','withdrawn')),"
     "requested_by INTEGER NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),"
     "decided_at TEXT,"
     "decided_by INTEGER,"
     "review_note TEXT NOT NULL DEFAULT '',"
     "cancel_dates TEXT NOT NULL DEFAULT ''",
     "CREATE UNIQUE INDEX IF NOT EXISTS attendance_leave_cancellations_one_pending ON "
     "attendance_leave_cancellations(leave_request_id) WHERE status='pending';"
     "CREATE INDEX IF NOT EXISTS attendance_leave_cancellations_leave ON "
     "attendance_leave_cancellations(leave_request_id);"},
    {"attendance_leave_attachments",
     "id INTEGER PRIMARY KEY AUTOINCREMENT,"
     "request_id INTEGER NOT NULL,"
     "blob_key TEXT NOT NULL UNIQUE,"
     "filename TEXT NOT NULL,"
     "mime_type TEXT NOT NULL CHECK(mime_type IN ('image/jpeg','application/pdf')),"
     "size_bytes INTEGER NOT NULL,"
     "sha256 TEXT NOT NULL,"
     "uploaded_by INTEGER NOT NULL,"
     "purged_at TEXT,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     "CREATE INDEX IF NOT EXISTS attendance_leave_attachments_request ON "
     "attendance_leave_attachments(request_id);"},
    {"attendance_attachment_uploads",
     "blob_key TEXT PRIMARY KEY,"
     "uploaded_by INTEGER NOT NULL,"
     "filename TEXT NOT NULL,"
     "mime_type TEXT NOT NULL,"
     "size_bytes INTEGER NOT NULL,"
     "sha256 TEXT NOT NULL,"
     "created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours'))",
     ""},
};

}  // namespace

// Returns a view of the constant array in its written order, without copying. The array has static
// storage, so the span stays valid for the whole run and the caller has nothing to free. A new
// table needs only a new entry in the array, because the span takes its length from the array
// type.
std::span<const TableDef> attendance_table_defs() {
  return kTables;
}

}  // namespace veko::db
