// The staff list of leave requests for a date range, with the dates removed by
// approved partial cancellations and, for pending requests, whom they wait for.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "attendance_requests/approver_graph.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

// Both bounds "YYYY-MM-DD", `to` not before `from` and at most 366 days after.
Result<void> validate_list_range(std::string_view from, std::string_view to);

// Request id -> the dates taken out by its approved partial cancellations.
Result<std::map<std::int64_t, std::vector<std::string>>> cancelled_dates_by_leave(db::Connection& conn,
                                                                                  const std::vector<std::int64_t>& ids);

// Whom the active step of a pending request waits for ("待主管審核（王小明）"
// and the like); none without an active step.
Result<std::optional<std::string>> request_waiting_label(db::Connection& conn, const ApproverGraph& graph,
                                                         std::string_view kind, std::int64_t request_id);

// {"ok":true,"from","to","rows":[...]} with at most 500 requests touching the range.
Result<std::string> list_leave_requests(db::Connection& conn, std::string_view from, std::string_view to);

}  // namespace veko::requests
