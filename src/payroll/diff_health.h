// Checks before a payroll month is finalised: the family-care leave notice and
// the staleness of a stored preview, which recomputes the month and explains
// person by person what the stored snapshot no longer matches. Reads only.
// Thread-safety: plain functions over the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::payroll {

Result<std::optional<std::string>> family_care_leave_notice(db::Connection& conn, std::string_view month);

// Empty when the preview may be approved as stored.
Result<std::vector<std::string>> payroll_run_staleness(db::Connection& conn, std::int64_t run_id);

std::string diff_value_text(const nlohmann::json& value);
std::string first_difference_path(const nlohmann::json& old_value, const nlohmann::json& new_value,
                                  std::string path = {});

}  // namespace veko::payroll
