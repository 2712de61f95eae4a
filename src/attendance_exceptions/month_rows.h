// The day-board rows of one date inside a caller's evaluation context, so a
// month of dates shares one context, and the month exception document built
// from them plus the waiting requests and the late punches.
// Thread-safety: the caller's connection and context, one thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_workbench/eval_context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_exceptions {

// Every board row of the date, the day counted as over.
Result<std::vector<nlohmann::json>> daily_rows_in(db::Connection& conn, attendance_workbench::EvalContext& ctx,
                                                  const std::string& date, const std::string& name_filter);

// The waiting corrections, overtime and leave of from..to as items of kind pending.
Result<void> waiting_request_items(db::Connection& conn, const std::string& from, const std::string& to,
                                   std::vector<nlohmann::ordered_json>& items);
// Punches received for the closed month and not yet taken into a close, per person and date.
Result<void> late_punch_items(db::Connection& conn, const std::string& month,
                              std::vector<nlohmann::ordered_json>& items);

// Open items per kind code of the six kinds (all present), and the items not open.
struct ExceptionCounts {
  nlohmann::ordered_json counts;
  std::int64_t acked = 0;
};
ExceptionCounts count_open_items(const std::vector<nlohmann::ordered_json>& items);

}  // namespace veko::attendance_exceptions
