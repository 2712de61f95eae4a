// The leave-type list as the settings screen edits it: the JSON form of a type,
// the whole-list replacement with its checks, the deletion rules, the template
// catalogue of optional statutory types and the editor flags.
// Thread-safety: functions on the caller's connection. The save and the template
// enabling open no transaction: the caller's immediate transaction holds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"
#include "leave_types/leave_types.h"

namespace veko::leave_types {

OrderedJson leave_type_json(const LeaveType& t);
Result<bool> leave_type_used(db::Connection& conn, std::string_view code);
// Nothing when the stored type may be deleted, else the reason.
Result<std::optional<std::string>> check_leave_type_deletable(db::Connection& conn, const LeaveType& t);
// Replaces the whole list; nothing is written on a refusal.
Result<void> save_leave_types(db::Connection& conn, const OrderedJson& types);

struct LeaveTemplate {
  std::string_view code, label, alt_label, payroll_as, quota_mode, attachment_mode, law, category;
  double days = 0;
  std::int64_t min_unit_minutes = 0, sort_order = 0;
};
const std::vector<LeaveTemplate>& leave_templates();
// Switches the chosen templates on; the number of types written.
Result<std::size_t> enable_leave_templates(db::Connection& conn, const std::vector<std::string>& codes);

// The type's JSON with "delete_block" (reason or null) and "category_locked".
Result<OrderedJson> leave_type_flags(db::Connection& conn, const LeaveType& t);

}  // namespace veko::leave_types
