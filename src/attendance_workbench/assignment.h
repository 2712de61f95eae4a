// Personal plan assignments (attendance_wb_assignments): a plan version for a
// date range that overrides the attendance group's plan, at most one per person
// and day. Assigning or removing over a range cuts the rows it overlaps.
// Runs inside the caller's immediate transaction, which the caller commits.
// Thread-safety: functions on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_workbench/documents.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_workbench {

// The checks made before anything is read: the dates and 1 to 500 distinct people.
// An empty `to` becomes an open end.
Result<Assignment> check_assignment_body(Assignment body);

// Requires: an open immediate transaction, the revision already checked. Ends
// with the revision bump; returns the new revision.
Result<std::int64_t> assign_plan_to_people(db::Connection& conn, std::int64_t actor, std::int64_t plan_id,
                                           const std::vector<std::uint32_t>& user_nos, const std::string& from,
                                           const std::optional<std::string>& to, const std::string& reason);

// The whole write of a checked body: revision check, assignment, answer.
// Requires: an open immediate transaction.
Result<nlohmann::json> assign_plan(db::Connection& conn, std::int64_t actor, const Assignment& body);

}  // namespace veko::attendance_workbench
