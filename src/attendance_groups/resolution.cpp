/*
 * Works out which group a person falls under on a date by combining the group list, the person's
 * service dates, their placement and the department tree. There are two routes to the same answer:
 * one runs SQL on each call, the other fills a GroupResolutionCache and works from memory. Both
 * end in match_attendance_group. The service rule and the placement rewind exist once in SQL and
 * once in C++, so a change to either has to be made in both or the routes will disagree.
 */
#include "attendance_groups/resolution.h"

#include <algorithm>
#include <deque>

#include "attendance_groups/store.h"
#include "clock/datetime.h"

namespace veko::attendance_groups {
namespace {

bool contains(const std::vector<std::int64_t>& v, std::int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Only the space character counts as blank, to agree with TRIM(x,' ') in the SQL; a tab would be
// content in both.
bool blank(const std::optional<std::string>& s) {
  return !s || std::all_of(s->begin(), s->end(), [](char c) { return c == ' '; });
}

// ?1 is the date and ?2 a person id, where NULL selects everybody. A filled end date stands in for
// the status, so someone who has left still counts for dates up to that end. Both ends are
// inclusive: with 2024-03-01 to 2024-03-31 a person is in on both days and out on 2024-04-01.
// Dates are compared as text, so they must share one zero-padded, year-first form.
constexpr std::string_view kInServiceSql =
    "SELECT p.id,p.user_no FROM person_identity p JOIN users u ON u.user_no=p.user_no "
    "WHERE p.retired_at IS NULL AND u.person_kind='staff' "
    "AND (u.employment_status IN ('active','leave_pending') OR TRIM(COALESCE(u.employment_end,''),' ')<>'') "
    "AND (TRIM(COALESCE(u.employment_start,''),' ')='' OR u.employment_start<=?1) "
    "AND (TRIM(COALESCE(u.employment_end,''),' ')='' OR u.employment_end>=?1) "
    "AND (?2 IS NULL OR p.id=?2) ORDER BY p.rowid";

}  // namespace

// Returns a pointer into `groups`, valid only while that list lives unchanged. Within each pass
// the first hit in list order wins, so an unsorted list can give a different group.
const AttendanceGroup* match_attendance_group(const GroupList& groups, const DepartmentSets& sets,
                                              std::int64_t person_id, std::optional<std::int64_t> department_id,
                                              std::optional<std::int64_t> position_id) {
  // This pass looks at neither scope_mode nor is_default, so being listed by name in the default
  // group beats a rule match in an ordinary one.
  for (const auto& g : groups)
    if (contains(g.include_person_ids, person_id) && !contains(g.exclude_person_ids, person_id)) return &g;
  for (const auto& g : groups) {
    // An exclusion takes the person out of this group only; later groups are still tried.
    if (g.is_default || g.scope_mode != "rules" || contains(g.exclude_person_ids, person_id)) continue;
    const bool position_ok = position_id && contains(g.pos_ids, *position_id);
    bool hit = false;
    // Departments and positions combine with AND: dept_ids [3] with pos_ids [7] takes position 7
    // in department 3, but not position 8 there. An empty pos_ids accepts every position. The test
    // uses the expanded set, so staff of sub-departments match too.
    if (!g.dept_ids.empty()) {
      auto it = sets.find(g.id);
      hit = department_id && it != sets.end() && it->second.contains(*department_id) &&
            (g.pos_ids.empty() || position_ok);
    } else {
      // With departments empty, positions decide alone. A group with both lists empty matches
      // nobody by rule and gets only its explicit members.
      hit = !g.pos_ids.empty() && position_ok;
    }
    if (hit) return &g;
  }
  // A non-default group with scope "all" comes before the default in list order and so wins.
  // Someone excluded from each catch-all ends with no group.
  for (const auto& g : groups)
    if ((g.is_default || g.scope_mode == "all") && !contains(g.exclude_person_ids, person_id)) return &g;
  return nullptr;
}

// Maps a parent to its direct children. Without an hr_departments table the map is empty, and an
// expansion then holds just the listed ids.
Result<ChildrenMap> load_department_children(db::Connection& conn) {
  ChildrenMap children;
  VEKO_TRY_ASSIGN(bool exists, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                                                      "AND name='hr_departments')"));
  if (!exists) return children;
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,parent_id FROM hr_departments WHERE parent_id IS NOT NULL ORDER BY rowid"));
  VEKO_TRY(st.each_row([&](db::Statement& r) { children[r.int64(1)].push_back(r.int64(0)); }));
  return children;
}

// Breadth-first walk down the tree: children {1:[2,3], 3:[4]} and ids [1] give {1,2,3,4}. Listed
// ids of zero or less are ignored.
DepartmentSet expand_departments(const ChildrenMap& children, const std::vector<std::int64_t>& dept_ids) {
  DepartmentSet set;
  std::deque<std::int64_t> queue;
  for (auto id : dept_ids)
    if (id > 0 && set.insert(id).second) queue.push_back(id);
  while (!queue.empty()) {
    const auto id = queue.front();
    queue.pop_front();
    auto it = children.find(id);
    if (it == children.end()) continue;
    // Queueing only newly inserted ids makes the walk end even when the parent links form a loop,
    // such as 1 under 2 under 1.
    for (auto child : it->second)
      if (set.insert(child).second) queue.push_back(child);
  }
  return set;
}

DepartmentSets department_sets_of(const ChildrenMap& children, const GroupList& groups) {
  DepartmentSets sets;
  for (const auto& g : groups) sets[g.id] = expand_departments(children, g.dept_ids);
  return sets;
}

// The tree is read as it stands at the call and has no dates, so a lookup for a past day still
// uses the present department structure.
Result<DepartmentSets> group_department_sets(db::Connection& conn, const GroupList& groups) {
  VEKO_TRY_ASSIGN(auto children, load_department_children(conn));
  return department_sets_of(children, groups);
}

// Starts from the current placements and undoes the changes that took effect after the date. Say
// the current department is 30, with changes on 2024-03-01 (old 10) and 2024-06-01 (old 20):
// 2024-02-15 gives 10, 2024-04-01 gives 20 and 2024-06-01 gives 30.
Result<std::unordered_map<std::int64_t, Placement>> assignments_on_date(db::Connection& conn, std::string_view date,
                                                                        std::optional<std::int64_t> person_id) {
  std::unordered_map<std::int64_t, Placement> out;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT person_id,department_id,position_id FROM hr_person_assignments "
                                          "WHERE (?1 IS NULL OR person_id=?1) ORDER BY rowid"));
    st.bind(1, person_id);
    VEKO_TRY(st.each_row([&](db::Statement& r) { out[r.int64(0)] = Placement{r.opt_int64(1), r.opt_int64(2)}; }));
  }
  // Newest first is essential: each row overwrites the one before, so the earliest change after
  // the date is applied last and its old values remain.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT person_id,old_department_id,old_position_id FROM hr_assignment_history "
                                        "WHERE effective_from>?1 AND (?2 IS NULL OR person_id=?2) "
                                        "ORDER BY effective_from DESC,id DESC"));
  st.bind(1, date).bind(2, person_id);
  VEKO_TRY(st.each_row([&](db::Statement& r) { out[r.int64(0)] = Placement{r.opt_int64(1), r.opt_int64(2)}; }));
  return out;
}

Result<std::vector<StaffMember>> staff_in_service_on(db::Connection& conn, std::string_view date,
                                                     std::optional<std::int64_t> person_id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(kInServiceSql));
  st.bind(1, date).bind(2, person_id);
  std::vector<StaffMember> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.push_back(StaffMember{r.int64(0), static_cast<std::uint32_t>(r.int64(1))});
  }));
  return out;
}

// An empty optional means that no list is in force, the person is not in service or no group
// matches; a failed read is an error instead. The cheap reasons to stop are tested before
// placements and departments are loaded.
Result<std::optional<AttendanceGroup>> attendance_group_for_person(db::Connection& conn, std::int64_t person_id,
                                                                   std::string_view date) {
  VEKO_TRY_ASSIGN(GroupList groups, group_settings_on(conn, date));
  if (groups.empty()) return std::optional<AttendanceGroup>{};
  VEKO_TRY_ASSIGN(auto staff, staff_in_service_on(conn, date, person_id));
  if (staff.empty()) return std::optional<AttendanceGroup>{};
  VEKO_TRY_ASSIGN(auto placements, assignments_on_date(conn, date, person_id));
  VEKO_TRY_ASSIGN(auto sets, group_department_sets(conn, groups));
  const Placement p = placements.contains(person_id) ? placements[person_id] : Placement{};
  const AttendanceGroup* g = match_attendance_group(groups, sets, person_id, p.department_id, p.position_id);
  if (!g) return std::optional<AttendanceGroup>{};
  // Copied out because g points into the local list.
  return std::optional<AttendanceGroup>(*g);
}

// In-memory twin of kInServiceSql. It does not test retired_at, because the query that fills the
// cache has already left retired people out.
bool staff_row_in_service(const StaffRow& row, std::string_view date) {
  if (row.person_kind != "staff") return false;
  const bool status_ok = (row.employment_status && (*row.employment_status == "active" ||
                                                    *row.employment_status == "leave_pending")) ||
                         !blank(row.employment_end);
  if (!status_ok) return false;
  if (!blank(row.employment_start) && std::string_view(*row.employment_start) > date) return false;
  if (!blank(row.employment_end) && std::string_view(*row.employment_end) < date) return false;
  return true;
}

// Picks the smallest (effective_from, id) after the date, which is the row that
// assignments_on_date applies last. A change dated on the day itself has already happened and is
// skipped. With no later change the current placement holds.
Placement assignment_on_date_cached(const GroupResolutionCache& cache, std::int64_t person_id, std::string_view date) {
  if (auto it = cache.changes.find(person_id); it != cache.changes.end()) {
    const PlacementChange* best = nullptr;
    for (const auto& c : it->second) {
      if (std::string_view(c.effective_from) <= date) continue;
      if (!best || std::tie(c.effective_from, c.id) < std::tie(best->effective_from, best->id)) best = &c;
    }
    if (best) return Placement{best->old_department_id, best->old_position_id};
  }
  if (auto it = cache.current.find(person_id); it != cache.current.end()) return it->second;
  return Placement{};
}

// Tables are read on the first call only, so edits made afterwards stay invisible to this cache.
// Parsed lists are kept by effective_from, which lets all dates between two history rows share one
// list and its department sets.
Result<SharedGroupList> load_group_resolution_inputs(GroupResolutionCache& cache, db::Connection& conn,
                                                     std::string_view date) {
  if (!cache.loaded) {
    // Filled on the side and moved in at the end, so a failed read leaves the cache unloaded and
    // the next call starts again.
    GroupResolutionCache fresh;
    {
      // The ascending order is a precondition of the upper_bound search below.
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT effective_from,payload FROM attendance_group_history ORDER BY "
                                            "effective_from"));
      VEKO_TRY(st.each_row([&](db::Statement& r) { fresh.history.emplace_back(r.text(0), r.text(1)); }));
    }
    VEKO_TRY_ASSIGN(fresh.children, load_department_children(conn));
    {
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT p.id,p.user_no,u.person_kind,u.employment_status,"
                                            "u.employment_start,u.employment_end FROM person_identity p JOIN users u "
                                            "ON u.user_no=p.user_no WHERE p.retired_at IS NULL ORDER BY p.rowid"));
      VEKO_TRY(st.each_row([&](db::Statement& r) {
        // Taken before push_back, so it is the index the new row is about to get.
        fresh.staff_index[r.int64(0)] = fresh.staff.size();
        fresh.staff.push_back(StaffRow{r.int64(0), static_cast<std::uint32_t>(r.int64(1)), r.text(2), r.opt_text(3),
                                       r.opt_text(4), r.opt_text(5)});
      }));
    }
    {
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT person_id,department_id,position_id FROM hr_person_assignments "
                                            "ORDER BY rowid"));
      VEKO_TRY(st.each_row(
          [&](db::Statement& r) { fresh.current[r.int64(0)] = Placement{r.opt_int64(1), r.opt_int64(2)}; }));
    }
    {
      // No ORDER BY needed: assignment_on_date_cached scans all of a person's changes for the
      // smallest.
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,person_id,effective_from,old_department_id,old_position_id "
                                            "FROM hr_assignment_history"));
      VEKO_TRY(st.each_row([&](db::Statement& r) {
        fresh.changes[r.int64(1)].push_back(PlacementChange{r.text(2), r.int64(0), r.opt_int64(3), r.opt_int64(4)});
      }));
    }
    fresh.loaded = true;
    cache = std::move(fresh);
  }
  // The row with the greatest effective_from not later than the date.
  auto it = std::upper_bound(cache.history.begin(), cache.history.end(), date,
                             [](std::string_view d, const auto& row) { return d < std::string_view(row.first); });
  // With rows for 2024-01-01 and 2024-05-01, the date 2024-04-30 finds the May row and steps back
  // to January, while 2023-12-31 finds the first row and has nothing before it.
  if (it == cache.history.begin()) return SharedGroupList{};
  const auto& row = *std::prev(it);
  if (auto hit = cache.resolved.find(row.first); hit != cache.resolved.end()) return hit->second;
  auto parsed = parse_attendance_group(row.second);
  if (!parsed) return fail("考勤組歷史設定無法讀取（" + row.first + "）：" + parsed.error().message);
  auto list = std::make_shared<ResolvedGroupList>();
  list->groups = std::move(*parsed);
  list->department_sets = department_sets_of(cache.children, list->groups);
  SharedGroupList shared = std::move(list);
  cache.resolved.emplace(row.first, shared);
  return shared;
}

// The load must come first, since it fills the staff and placement maps used below. A person
// missing from staff_index gets no group, not an error.
Result<std::optional<AttendanceGroup>> group_resolution_for_people(GroupResolutionCache& cache, db::Connection& conn,
                                                                   std::int64_t person_id, std::string_view date) {
  VEKO_TRY_ASSIGN(SharedGroupList list, load_group_resolution_inputs(cache, conn, date));
  if (!list || list->groups.empty()) return std::optional<AttendanceGroup>{};
  auto at = cache.staff_index.find(person_id);
  if (at == cache.staff_index.end()) return std::optional<AttendanceGroup>{};
  if (!staff_row_in_service(cache.staff[at->second], date)) return std::optional<AttendanceGroup>{};
  const Placement p = assignment_on_date_cached(cache, person_id, date);
  const AttendanceGroup* g =
      match_attendance_group(list->groups, list->department_sets, person_id, p.department_id, p.position_id);
  if (!g) return std::optional<AttendanceGroup>{};
  return std::optional<AttendanceGroup>(*g);
}

// The caller chooses the list; the date steers only who is in service and where they are placed.
// People without a matching group are left out of the result.
Result<std::vector<StaffGroup>> groups_of_staff_on(db::Connection& conn, const GroupList& groups,
                                                   std::string_view date) {
  std::vector<StaffGroup> out;
  if (groups.empty()) return out;
  VEKO_TRY_ASSIGN(auto sets, group_department_sets(conn, groups));
  VEKO_TRY_ASSIGN(auto placements, assignments_on_date(conn, date, std::nullopt));
  VEKO_TRY_ASSIGN(auto staff, staff_in_service_on(conn, date, std::nullopt));
  for (const auto& s : staff) {
    auto it = placements.find(s.person_id);
    const Placement p = it == placements.end() ? Placement{} : it->second;
    if (const AttendanceGroup* g = match_attendance_group(groups, sets, s.person_id, p.department_id, p.position_id))
      out.push_back(StaffGroup{s.person_id, s.user_no, g->id});
  }
  return out;
}

// Groups without members are still listed, while staff without a group have no entry in the map.
Result<GroupMembership> group_membership_on(db::Connection& conn, std::string_view date) {
  VEKO_TRY_ASSIGN(GroupList groups, group_settings_on(conn, date));
  VEKO_TRY_ASSIGN(auto members, groups_of_staff_on(conn, groups, date));
  GroupMembership m;
  for (const auto& g : groups) m.groups.emplace_back(g.id, g.name);
  for (const auto& s : members) m.group_of_user_no[s.user_no] = s.group_id;
  return m;
}

// Uses the live table and not the dated history, so a saved change counts here whatever its
// effective date.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> people_following_plan(db::Connection& conn) {
  VEKO_TRY_ASSIGN(GroupList groups, load_attendance_groups(conn));
  VEKO_TRY_ASSIGN(auto members, groups_of_staff_on(conn, groups, today_text()));
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& s : members)
    for (const auto& g : groups)
      if (g.id == s.group_id) out.emplace_back(s.person_id, g.plan_family);
  return out;
}

}  // namespace veko::attendance_groups
