// Which attendance group applies to a person on a date. The list in force on the
// date comes from the dated history; the person's department and position on
// the date come from the current assignment and its change history; the list is
// then walked three times (explicit members, rule groups, the catch-all).
// Direct lookups ask the database per call; a GroupResolutionCache reads the
// tables once per evaluation and answers every later person-day from memory.
// Thread-safety: a cache belongs to one evaluation on one thread; the direct
// functions work on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "attendance_groups/record.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_groups {

using DepartmentSet = std::unordered_set<std::int64_t>;
using DepartmentSets = std::unordered_map<std::int64_t, DepartmentSet>;  // group id -> departments
using ChildrenMap = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

struct ResolvedGroupList {
  GroupList groups;
  DepartmentSets department_sets;
};
using SharedGroupList = std::shared_ptr<const ResolvedGroupList>;

struct Placement {
  std::optional<std::int64_t> department_id;
  std::optional<std::int64_t> position_id;
};

struct StaffRow {
  std::int64_t person_id = 0;
  std::uint32_t user_no = 0;
  std::string person_kind;
  std::optional<std::string> employment_status, employment_start, employment_end;
};

struct PlacementChange {
  std::string effective_from;
  std::int64_t id = 0;
  std::optional<std::int64_t> old_department_id, old_position_id;
};

struct GroupResolutionCache {
  bool loaded = false;
  std::vector<std::pair<std::string, std::string>> history;  // effective_from, payload; ascending
  std::vector<StaffRow> staff;
  std::unordered_map<std::int64_t, std::size_t> staff_index;
  ChildrenMap children;
  std::unordered_map<std::int64_t, Placement> current;
  std::unordered_map<std::int64_t, std::vector<PlacementChange>> changes;
  std::map<std::string, SharedGroupList, std::less<>> resolved;
};

// The chosen group of the list, or null. Pure.
const AttendanceGroup* match_attendance_group(const GroupList& groups, const DepartmentSets& sets,
                                              std::int64_t person_id, std::optional<std::int64_t> department_id,
                                              std::optional<std::int64_t> position_id);

Result<std::optional<AttendanceGroup>> attendance_group_for_person(db::Connection& conn, std::int64_t person_id,
                                                                   std::string_view date);

// Null when no history row is in force on the date. Fills the cache on first use.
Result<SharedGroupList> load_group_resolution_inputs(GroupResolutionCache& cache, db::Connection& conn,
                                                     std::string_view date);
Result<std::optional<AttendanceGroup>> group_resolution_for_people(GroupResolutionCache& cache, db::Connection& conn,
                                                                   std::int64_t person_id, std::string_view date);

bool staff_row_in_service(const StaffRow& row, std::string_view date);
Placement assignment_on_date_cached(const GroupResolutionCache& cache, std::int64_t person_id, std::string_view date);

struct StaffMember {
  std::int64_t person_id = 0;
  std::uint32_t user_no = 0;
};
Result<std::vector<StaffMember>> staff_in_service_on(db::Connection& conn, std::string_view date,
                                                     std::optional<std::int64_t> person_id);

struct StaffGroup {
  std::int64_t person_id = 0;
  std::uint32_t user_no = 0;
  std::int64_t group_id = 0;
};
Result<std::vector<StaffGroup>> groups_of_staff_on(db::Connection& conn, const GroupList& groups,
                                                   std::string_view date);

struct GroupMembership {
  std::vector<std::pair<std::int64_t, std::string>> groups;  // id, name in list order
  std::map<std::uint32_t, std::int64_t> group_of_user_no;
};
Result<GroupMembership> group_membership_on(db::Connection& conn, std::string_view date);

// (person id, plan family) of every staff member by today's current groups.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> people_following_plan(db::Connection& conn);

Result<ChildrenMap> load_department_children(db::Connection& conn);
DepartmentSet expand_departments(const ChildrenMap& children, const std::vector<std::int64_t>& dept_ids);
DepartmentSets department_sets_of(const ChildrenMap& children, const GroupList& groups);
Result<DepartmentSets> group_department_sets(db::Connection& conn, const GroupList& groups);
Result<std::unordered_map<std::int64_t, Placement>> assignments_on_date(db::Connection& conn, std::string_view date,
                                                                        std::optional<std::int64_t> person_id);

}  // namespace veko::attendance_groups
