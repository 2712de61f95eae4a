/*
 * Turns the old per-person plan assignments and the old compliance scope into attendance groups,
 * once. People are sorted by the plan family they follow today; each family other than the largest
 * gets groups of its own, and the largest supplies the plan of the scope and default groups. Staff
 * without a current plan are then shut out of all groups, the history is written, and assignments
 * that a group now covers are ended or deleted. The writes and the done flag share one
 * transaction.
 */
#include "attendance_groups/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "attendance_compliance/scope.h"
#include "attendance_groups/bootstrap.h"
#include "attendance_groups/resolution.h"
#include "attendance_groups/store.h"
#include "clock/datetime.h"
#include "clock/datetime_text.h"

namespace veko::attendance_groups {
namespace {

struct LiveFamily {
  std::int64_t version = 0, family = 0;
  std::string name;
};

struct CurrentAssignment {
  std::int64_t id = 0, person = 0, family = 0;
  std::string starts_on;
  std::optional<std::string> ends_on;
};

// Gives one row per family, its newest version, if that is not archived. The order by version id
// settles ties when the largest family is chosen.
Result<std::vector<LiveFamily>> live_plan_families(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT v.id,v.family,v.name FROM attendance_wb_versions v WHERE v.kind='plan' "
                                        "AND v.archived_at IS NULL AND v.id=(SELECT MAX(w.id) FROM "
                                        "attendance_wb_versions w WHERE w.kind='plan' AND w.family=v.family) ORDER BY "
                                        "v.id"));
  std::vector<LiveFamily> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) { out.push_back({r.int64(0), r.int64(1), r.text(2)}); }));
  return out;
}

// Several rows may cover today for one person. The latest start comes first, then the higher id,
// and the caller relies on this by keeping the first row of each person.
Result<std::vector<CurrentAssignment>> current_assignments(db::Connection& conn, const std::string& today) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT a.id,a.person_id,v.family,a.starts_on,a.ends_on FROM attendance_wb_assignments a "
                               "JOIN attendance_wb_versions v ON v.id=a.plan_id AND v.kind='plan' JOIN person_identity "
                               "i ON i.id=a.person_id AND i.retired_at IS NULL JOIN users u ON u.user_no=i.user_no AND "
                               "u.person_kind='staff' AND u.employment_status IN ('active','leave_pending') WHERE "
                               "a.starts_on<=?1 AND (a.ends_on IS NULL OR a.ends_on>=?1) ORDER BY a.starts_on DESC,"
                               "a.id DESC"));
  st.bind_all(today);
  std::vector<CurrentAssignment> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.push_back({r.int64(0), r.int64(1), r.int64(2), r.text(3), r.opt_text(4)});
  }));
  return out;
}

// Hands out sort orders from 0 in the order of the add calls, so the sequence of calls fixes the
// order of the groups.
struct Creator {
  db::Connection& conn;
  AttendanceGroup base;
  std::int64_t sort = 0;
  Result<void> add(AttendanceGroup g) {
    g.sort_order = sort++;
    VEKO_TRY_ASSIGN(const std::int64_t id, insert_group_row(conn, g));
    (void)id;
    return {};
  }
  // Starts from the shared base, so every group carries the same labour settings and differs in
  // name, plan and compliance flag.
  AttendanceGroup group(std::string name, const LiveFamily& plan, bool compliance) const {
    AttendanceGroup g = base;
    g.name = std::move(name);
    g.plan_family = plan.family;
    g.plan_version_id = plan.version;
    g.compliance_enabled = compliance;
    return g;
  }
};

// The old scope as a rule group (or none) and the default group's lists.
Result<void> scope_groups(Creator& c, const attendance_compliance::ComplianceScope& s, const LiveFamily& plan) {
  // The default group is prepared first but added last, so it gets the highest sort order.
  AttendanceGroup def = c.group(std::string(kDefaultGroupName), plan, true);
  def.is_default = true;
  def.scope_mode = "all";
  if (s.scope == "all") {
    if (!s.exclude_person_ids.empty()) {
      // Everyone complies except the excluded people, who move to a group with compliance off.
      AttendanceGroup g = c.group("免排班合規人員考勤組", plan, false);
      g.include_person_ids = s.exclude_person_ids;
      VEKO_TRY(c.add(g));
    }
  } else if (s.scope == "only_positions") {
    // The listed positions get the compliant group, and everyone left to the default group has
    // compliance off.
    AttendanceGroup g = c.group("勞基法適用人員考勤組", plan, true);
    g.pos_ids = s.position_ids;
    g.include_person_ids = s.include_person_ids;
    g.exclude_person_ids = s.exclude_person_ids;
    VEKO_TRY(c.add(g));
    def.compliance_enabled = false;
  } else if (s.scope == "exclude_positions") {
    // This group is the one without compliance, so the two person lists swap roles. A person the
    // old scope included despite an excluded position is kept out of this group and named in the
    // default group, where compliance stays on.
    AttendanceGroup g = c.group("免排班合規人員考勤組", plan, false);
    g.pos_ids = s.position_ids;
    g.include_person_ids = s.exclude_person_ids;
    g.exclude_person_ids = s.include_person_ids;
    VEKO_TRY(c.add(g));
    def.include_person_ids = s.include_person_ids;
  } else {
    // For any other scope value only the people named one by one comply.
    if (!s.include_person_ids.empty()) {
      AttendanceGroup g = c.group("排班合規人員考勤組", plan, true);
      g.include_person_ids = s.include_person_ids;
      VEKO_TRY(c.add(g));
    }
    def.compliance_enabled = false;
  }
  return c.add(def);
}

Result<void> set_done(db::Connection& conn) {
  VEKO_TRY(conn.execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_groups_migrated_v1','1')"));
  return {};
}

}  // namespace

Result<void> migrate_attendance_groups_v1(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto flag, conn.query_optional<std::string>(
                                 "SELECT value FROM app_settings WHERE key='attendance_groups_migrated_v1'"));
  // Any stored value other than 1 counts as not done.
  if (flag && *flag == "1") return {};
  VEKO_TRY_ASSIGN(bool active, has_active_groups(conn));
  // Existing live groups are left as they are, and only the flag is set.
  if (active) return set_done(conn);
  VEKO_TRY_ASSIGN(auto families, live_plan_families(conn));
  VEKO_TRY_ASSIGN(bool assigned, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_wb_assignments)"));
  VEKO_TRY_ASSIGN(const auto scope, attendance_compliance::load_compliance_scope(conn));
  // With a plain scope, no live plan and no assignment there is nothing to carry over. The flag is
  // not set here, so a later call checks again.
  if (scope.scope == "all" && scope.position_ids.empty() && scope.include_person_ids.empty() &&
      scope.exclude_person_ids.empty() && families.empty() && !assigned)
    return {};

  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(const DateTime now, now_utc());
  const NaiveDate today_date = local_date_of(now);
  const std::string today = write_date(today_date), yesterday = write_date(*date_pred(today_date));
  VEKO_TRY_ASSIGN(AttendanceGroup base, group_with_labour_settings(conn));
  base.punch_mobile = true;
  VEKO_TRY_ASSIGN(const auto current, current_assignments(conn, today));
  // Only the first row of a person is taken. With family 3 since May and family 2 since January,
  // the person counts for family 3 alone.
  std::map<std::int64_t, std::int64_t> family_of;  // person -> family
  std::map<std::int64_t, std::vector<std::int64_t>> people_of;
  for (const auto& a : current)
    if (family_of.try_emplace(a.person, a.family).second) people_of[a.family].push_back(a.person);

  if (families.empty()) {
    // The helper returns family then version, while LiveFamily holds version first, hence the
    // swapped order in the next line.
    VEKO_TRY_ASSIGN(auto made, ensure_default_plan_versions(conn));
    families.push_back({made.second, made.first, "標準週休二日"});
  }
  // Picks the family with the most people; a tie keeps the earlier one, so sizes 3, 5, 5 give the
  // second. The pointer refers into the vector, so nothing may be added to families after this.
  const LiveFamily* chosen = &families.front();
  for (const auto& f : families)
    if (people_of[f.family].size() > people_of[chosen->family].size()) chosen = &f;

  Creator c{conn, base};
  for (const auto& f : families) {
    // People of the chosen family get no group of their own here; the scope groups added after the
    // loop carry that plan.
    if (f.family == chosen->family || people_of[f.family].empty()) continue;
    std::vector<std::int64_t> inside, outside;
    for (std::int64_t p : people_of[f.family]) {
      VEKO_TRY_ASSIGN(bool in, attendance_compliance::person_in_compliance_scope(conn, scope, p));
      (in ? inside : outside).push_back(p);
    }
    // A family splits in two only when it has people on both sides of the compliance scope, and
    // then the second group gets a suffix. A family wholly outside keeps its plain name with
    // compliance off.
    const bool both = !inside.empty() && !outside.empty();
    for (const bool compliance : {true, false}) {
      const auto& people = compliance ? inside : outside;
      if (people.empty()) continue;
      AttendanceGroup g = c.group(both && !compliance ? fmt::format("{}（免合規）", f.name) : f.name, f, compliance);
      g.include_person_ids = people;
      VEKO_TRY(c.add(g));
    }
  }
  // Has to follow the family groups, so that the default group ends up last.
  VEKO_TRY(scope_groups(c, scope, *chosen));

  // People in service today without a current plan must not gain one through the default group,
  // which takes in everybody.
  VEKO_TRY_ASSIGN(auto staff, staff_in_service_on(conn, today, std::nullopt));
  std::set<std::int64_t> planless;
  for (const auto& s : staff)
    if (!family_of.contains(s.person_id)) planless.insert(s.person_id);
  if (!planless.empty()) {
    VEKO_TRY_ASSIGN(const GroupList groups, load_attendance_groups(conn));
    // Each planless person leaves the include list and joins the exclude list of every group.
    // Include 4 and 7, exclude 9, planless 7 and 12 become include 4 and exclude 7, 9, 12.
    for (const auto& g : groups) {
      std::vector<std::int64_t> include, exclude(g.exclude_person_ids);
      for (std::int64_t p : g.include_person_ids)
        if (!planless.contains(p)) include.push_back(p);
      exclude.insert(exclude.end(), planless.begin(), planless.end());
      // Sorting comes first because unique removes only neighbouring duplicates.
      std::sort(exclude.begin(), exclude.end());
      exclude.erase(std::unique(exclude.begin(), exclude.end()), exclude.end());
      VEKO_TRY(conn.execute("UPDATE attendance_groups SET include_person_ids_json=?1, exclude_person_ids_json=?2 "
                            "WHERE id=?3",
                            OrderedJson(include).dump(), OrderedJson(exclude).dump(), g.id));
    }
  }
  // Copies the stored groups, so it must come after the exclusions above.
  VEKO_TRY(write_group_history(conn, today));
  for (const auto& a : current) {
    // An assignment with an end date is kept and runs out by itself.
    if (a.ends_on && !a.ends_on->empty()) continue;
    VEKO_TRY_ASSIGN(auto group, attendance_group_for_person(conn, a.person, today));
    // The assignment is also kept when the person's group follows another family, since removing
    // it would change the person's plan.
    if (!group || group->plan_family != a.family) continue;
    // The query lets through no start after today, so the other branch means a start today. Ending
    // that one yesterday would put its end before its start, so it is deleted.
    if (a.starts_on < today) {
      VEKO_TRY(conn.execute("UPDATE attendance_wb_assignments SET ends_on=?1 WHERE id=?2", yesterday, a.id));
    } else {
      VEKO_TRY(conn.execute("DELETE FROM attendance_wb_assignments WHERE id=?1", a.id));
    }
  }
  // Set before the commit, so the flag is stored together with the groups.
  VEKO_TRY(set_done(conn));
  return tx.commit();
}

}  // namespace veko::attendance_groups
