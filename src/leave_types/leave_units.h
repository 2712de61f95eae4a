// The leave-type facts that depend on the requested length: whether a duration
// respects the type's minimum unit, and whether the type has a yearly
// entitlement for the balances.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::leave_types {

// The refusal "「{label}」最小請假單位是{unit}" when the duration breaks the
// type's minimum unit; none when it respects it or the type does not exist.
// `duration_kind` is "full_day", "half_day" or "hours"; `minutes` counts only
// for "hours".
Result<std::optional<std::string>> leave_min_unit_message(db::Connection& conn, std::string_view code,
                                                          std::string_view duration_kind, std::int64_t minutes);

// Days a year granted by the type: its default days for "fixed_annual", 0 for
// "earned" (only grants count); none for any other quota mode or no row.
Result<std::optional<double>> leave_type_entitlement_kind(db::Connection& conn, std::string_view code);

}  // namespace veko::leave_types
