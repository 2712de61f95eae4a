// The leave types of attendance_leave_types as the requests, balances and
// reports read them, the built-in labels and the length of one leave day.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::leave_types {

struct LeaveType {
  std::string code, label, payroll_as;
  bool enabled = true;
  bool builtin = false;
  std::int64_t sort_order = 100;
  std::string doc_no_mode = "off", doc_no_label = "公文號", attachment_mode = "off", delegate_mode = "off";
  std::int64_t min_unit_minutes = 0;
  std::string quota_mode = "unlimited";
  double default_annual_days = 0;
  std::string label_en, proof_rule = "none", category = "leave";
  bool operator==(const LeaveType&) const = default;
};

// The sixteen columns in the order every read and the full insert use.
inline constexpr std::string_view kLeaveTypeColumns =
    "code,label,payroll_as,enabled,builtin,sort_order,doc_no_mode,doc_no_label,attachment_mode,delegate_mode,"
    "min_unit_minutes,quota_mode,default_annual_days,label_en,proof_rule,category";

// One row read by position; a column of another type fails the read.
Result<LeaveType> leave_type_from_row(const db::Statement& row);
// Every type by sort_order, then code.
Result<std::vector<LeaveType>> list_leave_types(db::Connection& conn);
// A disabled type is returned too; callers test `enabled`.
Result<std::optional<LeaveType>> leave_type_by_code(db::Connection& conn, std::string_view code);
// The row's label, else (no row or an unreadable one) the built-in label.
std::string leave_type_label(db::Connection& conn, std::string_view code);
// 特休, 病假, 事假, 生理假, 公假 for the core codes, 其他 for any other.
std::string builtin_leave_label(std::string_view code);
bool is_core_leave_code(std::string_view code);
// Minutes of one leave day: the setting attendance_leave_day_minutes when it
// is an integer 60..1440, else 480.
Result<std::int64_t> leave_day_minutes(db::Connection& conn);

}  // namespace veko::leave_types
