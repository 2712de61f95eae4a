// The attendance group record: the bundle of rules that applies to a set of
// staff (membership, schedule plan, punch methods, labour-rule reminders,
// annual leave, outings, overtime cap, after-hours time, compensatory leave).
// A row of attendance_groups holds one group's current state; each row of
// attendance_group_history holds, as JSON, the whole list in force from a date.
// A group list is always ordered: non-default groups first, then sort_order,
// then id; matching relies on it.
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_strict.h"

namespace veko::attendance_groups {

struct AttendanceGroup {
  std::int64_t id = 0;
  std::string name;
  std::int64_t sort_order = 0;
  bool is_default = false;
  std::string scope_mode = "rules";
  std::vector<std::int64_t> dept_ids;
  std::vector<std::int64_t> pos_ids;
  std::vector<std::int64_t> include_person_ids;
  std::vector<std::int64_t> exclude_person_ids;
  std::int64_t plan_family = 0;
  std::int64_t plan_version_id = 0;
  bool punch_card = true;
  bool punch_mobile = true;
  std::vector<std::int64_t> location_ids;
  std::vector<std::string> device_keys;
  bool compliance_enabled = true;
  std::int64_t min_rest_minutes = 660;
  std::string min_rest_reason;
  std::int64_t max_consecutive_days = 6;
  std::string variable_hours = "none";
  std::string variable_start;
  std::string annual_rule;
  std::int32_t annual_start_month = 1;
  bool outing_enabled = false;
  std::int64_t outing_week_cap_minutes = 120;
  std::string ot_cap_mode;
  std::int64_t ot_cap_minutes = 0;
  std::string ot_cap_action = "warn";
  std::int64_t after_hours_minutes = 0;
  std::int64_t comp_expiry_months = 12;
  std::int64_t comp_expiry_month = 0;
  std::string comp_on_expiry = "pay";
  bool after_hours_required = false;
  bool after_hours_full_only = false;
  std::optional<std::string> archived_at;

  bool operator==(const AttendanceGroup&) const = default;
};

using GroupList = std::vector<AttendanceGroup>;

// Reads a history payload: a JSON array of group objects. Fields id to
// variable_start are required, the rest take their defaults; a value of the
// wrong kind or a repeated key fails the whole list. Nothing is trimmed.
Result<GroupList> parse_attendance_group(std::string_view text);

// The compact array of group objects, all 35 keys in field order.
std::string attendance_group_to_json(const GroupList& groups);
OrderedJson attendance_group_value(const AttendanceGroup& g);

// Sorts into list order.
void sort_group_list(GroupList& groups);

// Column reading: a list text that is not a JSON array gives the empty list.
std::vector<std::string> read_device_keys_text(std::string_view text);
std::vector<std::string> normalise_device_keys(const OrderedJson& value);

}  // namespace veko::attendance_groups
