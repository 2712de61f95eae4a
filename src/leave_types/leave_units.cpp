/*
 * Answers two questions about one leave type looked up by code: whether a requested duration fits
 * its minimum unit, and how many days a year it grants by itself. A code without a row gives no
 * refusal and no entitlement; a failed lookup is passed on as an error.
 */
#include "leave_types/leave_units.h"

#include <fmt/format.h>

#include "leave_types/leave_types.h"

namespace veko::leave_types {
namespace {

// The unit text of a refused duration, or none when the unit allows it.
std::optional<std::string_view> unit_refusal(std::int64_t unit, std::string_view kind, std::int64_t minutes) {
  const bool hours = kind == "hours";
  // With 90 minutes in hours, unit 30 allows the request and unit 60 refuses it. Units 240 and 480
  // refuse hours whatever their number, and 480 refuses half days too; other units, such as 0, set
  // no limit.
  switch (unit) {
    case 30:
      if (hours && minutes % 30 != 0) return "半小時，請調整起訖時間";
      break;
    case 60:
      if (hours && minutes % 60 != 0) return " 1 小時，請調整起訖時間";
      break;
    case 240:
      if (hours) return "半日，請改用整日或半日";
      break;
    case 480:
      if (hours || kind == "half_day") return "全日，請改用整日";
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> leave_min_unit_message(db::Connection& conn, std::string_view code,
                                                          std::string_view duration_kind, std::int64_t minutes) {
  VEKO_TRY_ASSIGN(auto type, leave_type_by_code(conn, code));
  if (!type) return std::optional<std::string>{};
  auto unit = unit_refusal(type->min_unit_minutes, duration_kind, minutes);
  if (!unit) return std::optional<std::string>{};
  return std::optional<std::string>(fmt::format("「{}」最小請假單位是{}", type->label, *unit));
}

Result<std::optional<double>> leave_type_entitlement_kind(db::Connection& conn, std::string_view code) {
  VEKO_TRY_ASSIGN(auto type, leave_type_by_code(conn, code));
  if (!type) return std::optional<double>{};
  if (type->quota_mode == "fixed_annual") return std::optional<double>(type->default_annual_days);
  // Zero differs from none: the type has an entitlement, but it starts empty.
  if (type->quota_mode == "earned") return std::optional<double>(0.0);
  return std::optional<double>{};
}

}  // namespace veko::leave_types
