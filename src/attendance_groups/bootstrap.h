// The company-wide default attendance group: created on demand with a standard
// day shift and a two-day-weekend plan when no live group exists, its first
// history row written, and the national holidays of the year seeded. Also the
// pieces the one-time group migration shares with it.
// Thread-safety: works on the caller's connection, which must be in autocommit
// mode for bootstrap_attendance_groups (it runs its own immediate transaction).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "attendance_groups/record.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

Result<void> bootstrap_attendance_groups(db::Connection& conn);

namespace attendance_groups {

inline constexpr std::string_view kDefaultGroupName = "全公司預設考勤組";

Result<bool> has_active_groups(db::Connection& conn);
// (plan family, plan version id): the oldest live plan, else a new standard plan
// around the oldest live shift or a new standard day shift.
Result<std::pair<std::int64_t, std::int64_t>> ensure_default_plan_versions(db::Connection& conn);
// The current live groups become the list of `date` and of every later history row.
Result<void> write_group_history(db::Connection& conn, std::string_view date);
// Inserts one group row from the record (its id is ignored); the new id.
Result<std::int64_t> insert_group_row(db::Connection& conn, const AttendanceGroup& g);
// A new group with the stored labour settings of new groups.
Result<AttendanceGroup> group_with_labour_settings(db::Connection& conn);

}  // namespace attendance_groups
}  // namespace veko
