/*
 * Maps an evaluated day row to one of four kinds. A non-empty day_kind wins; otherwise day_type is
 * read as a key for rows of the workbench_v1 engine and as free text for the others. Whatever
 * matches nothing, including a row that is no object, becomes weekday.
 */
#include "attendance_reports/day_kind.h"

#include <string_view>

namespace veko::attendance_reports {
namespace {

std::string from_key(std::string_view k) {
  if (k == "regular_off") return "regular_off";
  if (k == "holiday") return "holiday";
  if (k == "rest" || k == "rest_day") return "rest";
  return "weekday";
}

// Older schedules wrote the day type as Chinese text.
std::string from_text(std::string_view t) {
  // Matched as a substring, so 例假日 counts too; 假日 below is a holiday only as the whole text.
  if (t.find("例假") != std::string_view::npos || t == "regular_off") return "regular_off";
  if (t.find("國定假日") != std::string_view::npos || t == "假日" || t == "holiday") return "holiday";
  if (t.find("休息日") != std::string_view::npos || t == "rest_day" || t == "rest") return "rest";
  return "weekday";
}

}  // namespace

std::string day_kind_label(const nlohmann::json& row) {
  if (!row.is_object()) return "weekday";
  // An empty or non-text day_kind counts as absent.
  const auto kind = row.find("day_kind");
  if (kind != row.end() && kind->is_string() && !kind->get_ref<const std::string&>().empty())
    return from_key(kind->get_ref<const std::string&>());
  const auto type = row.find("day_type");
  const bool type_text = type != row.end() && type->is_string();
  const auto engine = row.find("engine");
  if (engine != row.end() && engine->is_string() && *engine == "workbench_v1" && type_text)
    return from_key(type->get_ref<const std::string&>());
  return from_text(type_text ? std::string_view(type->get_ref<const std::string&>()) : std::string_view());
}

}  // namespace veko::attendance_reports
