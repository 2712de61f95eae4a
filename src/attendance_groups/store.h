// The attendance group store: saving a group with its schedule plan, the dated
// history that keeps past days under the rules of their time, the current groups,
// the groups in force on a date, and the group page that every group route
// answers with.
// Thread-safety: functions over the caller's connection. The save runs its own
// immediate transaction, so the caller's connection must be in autocommit mode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "attendance_groups/record.h"
#include "attendance_workbench/documents.h"
#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::attendance_groups {

// The live groups (archived_at NULL) in list order.
Result<GroupList> load_attendance_groups(db::Connection& conn);
// The list of the history row in force on the date; empty when none is.
Result<GroupList> group_settings_on(db::Connection& conn, std::string_view date);

// Today, or the first day after the last closed month when that is later.
Result<std::string> default_group_effective_date(db::Connection& conn);

// Puts a change into the list of D and of every later history row.
// Requires: the caller's immediate transaction.
Result<void> carry_group_history(db::Connection& conn, std::string_view date,
                                 const std::function<void(GroupList&)>& change);

// The group page, with the punch locations and networks of the overview seen
// from `client_address`.
Result<OrderedJson> list_attendance_groups(db::Connection& conn, std::optional<std::string> client_address);

// Saves one group from the request object; the group page with saved_id and msg,
// or the refusal text.
Result<OrderedJson> save_attendance_group(db::Connection& conn, const OrderedJson& request, std::int64_t actor);

// Helpers of the save.
Result<attendance_workbench::Shift> load_shift_version(db::Connection& conn, std::int64_t shift_id);
Result<attendance_workbench::Arrangement> parse_plan_day(db::Connection& conn, const OrderedJson& value);
Result<std::int64_t> insert_plan_version(db::Connection& conn, const attendance_workbench::Plan& plan,
                                         std::int64_t actor);

}  // namespace veko::attendance_groups
