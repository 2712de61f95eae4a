/*
 * Creates the default attendance group when no live group exists. One immediate transaction finds
 * or creates a plan, which may in turn need a shift, then inserts the group, writes its history
 * and sets the migration flag. Holidays are seeded after the commit, so trouble there cannot undo
 * the group. The plan, history, settings and insert helpers are also used by the group migration.
 */
#include "attendance_groups/bootstrap.h"

#include <fmt/format.h>

#include "attendance_compliance/scope.h"
#include "attendance_engine.h"
#include "attendance_groups/store.h"
#include "attendance_workbench/documents.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"
#include "holidays.h"

namespace veko {
namespace attendance_groups {
namespace {

using attendance_workbench::Arrangement;
using attendance_workbench::Plan;
using attendance_workbench::Shift;

// An empty list becomes [], not null.
std::string ids_json(const std::vector<std::int64_t>& ids) { return OrderedJson(ids).dump(); }

// The live family whose newest version id is smallest, of one kind.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> oldest_live(db::Connection& conn, std::string_view kind) {
  // Only the newest version of a family is tested, so archiving it hides the family even if older
  // versions are not archived. With versions 1 and 5 in one family and version 3 in another, the
  // second is chosen, because 3 is below 5.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT v.family,v.id FROM attendance_wb_versions v WHERE v.kind=?1 AND "
                                        "v.archived_at IS NULL AND v.id=(SELECT MAX(w.id) FROM attendance_wb_versions w "
                                        "WHERE w.kind=v.kind AND w.family=v.family) ORDER BY v.id LIMIT 1"));
  st.bind_all(kind);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::pair<std::int64_t, std::int64_t>>{};
  return std::optional<std::pair<std::int64_t, std::int64_t>>{{st.int64(0), st.int64(1)}};
}

// The one break, 720 to 780, lies inside the one segment, 540 to 1080, which leaves 540 - 60 = 480
// outside the break.
Shift standard_day_shift() {
  Shift s;
  s.name = "標準日班";
  s.segments = {{540, 1080}};
  s.breaks = {{720, 780}};
  s.late_grace = 5;
  s.early_grace = 5;
  s.window = 120;
  s.duplicate = 2;
  s.color = "blue";
  return s;
}

// The returned shift has its family id set on every path, because the plan built from it embeds
// the shift.
Result<Shift> default_shift(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto live, oldest_live(conn, "shift"));
  if (live) {
    VEKO_TRY_ASSIGN(auto payload, conn.query_value<std::string>("SELECT payload FROM attendance_wb_versions WHERE id=?1",
                                                                live->second));
    VEKO_TRY_ASSIGN(Shift s, attendance_workbench::parse_shift(payload));
    // A stored payload may lack the family id; the version row supplies it.
    if (!s.family_id) s.family_id = live->first;
    return s;
  }
  Shift s = standard_day_shift();
  if (auto bad = attendance::validate_shift_definition(s)) return fail(*bad);
  // A new family takes the id of its first version, which is known only after the insert. The row
  // therefore starts with family 0, and the update then sets both the column and the payload: row
  // 12 becomes family 12 in both. The two writes belong in one transaction, which both callers of
  // the plan helper hold.
  VEKO_TRY(conn.execute("INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) "
                        "VALUES(0,'shift',?1,?2,0)",
                        s.name, attendance_workbench::write_shift_json(s)));
  s.family_id = conn.last_insert_rowid();
  VEKO_TRY(conn.execute("UPDATE attendance_wb_versions SET family=?1, payload=?2 WHERE id=?1", *s.family_id,
                        attendance_workbench::write_shift_json(s)));
  return s;
}

// Holidays of the year (and of the next in December) from the built-in table,
// only for a year without any; every failure is skipped.
void seed_holidays(db::Connection& conn) {
  auto now = now_utc();
  if (!now) return;
  const NaiveDate today = local_date_of(*now);
  const int year = year_from_days(today.days);
  std::vector<int> years{year};
  // In December the next year is added, so 2024-12-05 gives 2024 and 2025.
  if (month_from_days(today.days) == 12) years.push_back(year + 1);
  for (int y : years) {
    auto seeded = conn.query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM attendance_calendar WHERE substr(date,1,4)=?1 AND kind='holiday')",
        std::to_string(y));
    // Only entries of kind holiday mark a year as filled. A year with other entries is still
    // seeded, and the insert below ignores rows that conflict with existing ones.
    if (!seeded || *seeded) continue;
    auto items = holidays::builtin_national_holidays(y);
    if (!items) continue;
    for (const auto& item : *items)
      (void)conn.execute("INSERT OR IGNORE INTO attendance_calendar(date,kind,name) VALUES(?1,?2,?3)",
                         write_date(item.date), item.kind, item.name);
  }
}

// Without any history this is the first day of the previous month, raised to the earliest
// effective date if that is later. On 2024-01-15 the month becomes 0 and wraps to 2023-12-01; a
// floor of 2024-01-01 would replace it.
Result<std::string> first_history_date(db::Connection& conn) {
  VEKO_TRY_ASSIGN(bool any, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_group_history)"));
  if (any) return default_group_effective_date(conn);
  VEKO_TRY_ASSIGN(const DateTime now, now_utc());
  const NaiveDate today = local_date_of(now);
  int y = year_from_days(today.days);
  int m = static_cast<int>(month_from_days(today.days)) - 1;
  if (m < 1) {
    m = 12;
    --y;
  }
  std::string date = fmt::format("{:04}-{:02}-01", y, m);
  VEKO_TRY_ASSIGN(auto floor, attendance_workbench::earliest_effective_date(conn));
  // Comparing the text works because the dates are zero-padded and year first.
  if (floor.min_effective_from && *floor.min_effective_from > date) date = *floor.min_effective_from;
  return date;
}

}  // namespace

Result<bool> has_active_groups(db::Connection& conn) {
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_groups WHERE archived_at IS NULL)");
}

// Returns the existing live plan untouched, or writes a new one. The writes take several
// statements, so callers run it inside their transaction.
Result<std::pair<std::int64_t, std::int64_t>> ensure_default_plan_versions(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto live, oldest_live(conn, "plan"));
  if (live) return *live;
  VEKO_TRY_ASSIGN(const Shift shift, default_shift(conn));
  Plan plan;
  plan.name = "標準週休二日";
  plan.mode = "fixed";
  plan.holiday_policy = "rest";
  // The plan holds seven entries: five working days with the same shift, then one rest_day and one
  // regular_off, both without shifts.
  for (int d = 0; d < 5; ++d) plan.days.push_back(Arrangement{"work", {shift}, ""});
  plan.days.push_back(Arrangement{"rest_day", {}, ""});
  plan.days.push_back(Arrangement{"regular_off", {}, ""});
  VEKO_TRY_ASSIGN(const std::int64_t id, insert_plan_version(conn, plan, 0));
  // The first version of a new plan also names its family, so the same id stands for both.
  return std::pair{id, id};
}

// The groups are read back from the database, so call this after all group rows are in their final
// state. The callback replaces each list it is given as a whole.
Result<void> write_group_history(db::Connection& conn, std::string_view date) {
  VEKO_TRY_ASSIGN(const GroupList current, load_attendance_groups(conn));
  return carry_group_history(conn, date, [&](GroupList& list) { list = current; });
}

// The two text settings become empty strings when nothing is stored. Name, scope and plan are left
// for the caller to fill.
Result<AttendanceGroup> group_with_labour_settings(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto labour, attendance_compliance::load_labour_rule_settings(conn));
  AttendanceGroup g;
  g.min_rest_minutes = labour.min_rest_minutes;
  g.max_consecutive_days = labour.max_consecutive_days;
  g.variable_hours = labour.variable_hours;
  VEKO_TRY_ASSIGN(g.min_rest_reason, attendance_compliance::stored_or(conn, "attendance_min_rest_reason", ""));
  VEKO_TRY_ASSIGN(g.variable_start, attendance_compliance::stored_or(conn, "attendance_variable_start", ""));
  return g;
}

Result<std::int64_t> insert_group_row(db::Connection& conn, const AttendanceGroup& g) {
  // Departments, locations and devices are written as empty lists whatever the record holds in
  // those fields.
  VEKO_TRY(conn.execute(
      "INSERT INTO attendance_groups(name,sort_order,is_default,scope_mode,dept_ids_json,pos_ids_json,"
      "include_person_ids_json,exclude_person_ids_json,plan_family,plan_version_id,punch_card,punch_mobile,"
      "location_ids_json,device_keys_json,compliance_enabled,min_rest_minutes,min_rest_reason,max_consecutive_days,"
      "variable_hours,variable_start) VALUES(?1,?2,?3,?4,'[]',?5,?6,?7,?8,?9,?10,?11,'[]','[]',?12,?13,?14,?15,?16,?17)",
      g.name, g.sort_order, g.is_default, g.scope_mode, ids_json(g.pos_ids), ids_json(g.include_person_ids),
      ids_json(g.exclude_person_ids), g.plan_family, g.plan_version_id, g.punch_card, g.punch_mobile,
      g.compliance_enabled, g.min_rest_minutes, g.min_rest_reason, g.max_consecutive_days, g.variable_hours,
      g.variable_start));
  return conn.last_insert_rowid();
}

}  // namespace attendance_groups

Result<void> bootstrap_attendance_groups(db::Connection& conn) {
  using namespace attendance_groups;
  // A first look without a lock, so the usual case of existing groups takes no write lock.
  VEKO_TRY_ASSIGN(bool active, has_active_groups(conn));
  if (active) return {};
  {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    // Asked again under the write lock, because another connection may have created a group since
    // the first look. Nothing has been written yet when this returns.
    VEKO_TRY_ASSIGN(active, has_active_groups(conn));
    if (active) return {};
    // The order matters: the group row needs the plan's ids, and the history is copied from the
    // stored group.
    VEKO_TRY_ASSIGN(const auto plan, ensure_default_plan_versions(conn));
    VEKO_TRY_ASSIGN(AttendanceGroup g, group_with_labour_settings(conn));
    g.name = std::string(kDefaultGroupName);
    g.is_default = true;
    g.scope_mode = "all";
    g.plan_family = plan.first;
    g.plan_version_id = plan.second;
    g.punch_mobile = false;
    VEKO_TRY_ASSIGN(const std::int64_t id, insert_group_row(conn, g));
    (void)id;
    VEKO_TRY_ASSIGN(const std::string date, first_history_date(conn));
    VEKO_TRY(write_group_history(conn, date));
    // The migration tests this same key and returns at once when it is 1.
    VEKO_TRY(conn.execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_groups_migrated_v1','1')"));
    VEKO_TRY(tx.commit());
  }
  seed_holidays(conn);
  return {};
}

}  // namespace veko
