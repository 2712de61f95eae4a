// The apply job list of the device pages and the to-do inputs: the recent jobs and
// every job that still needs attention, with the count of its items in each state.
// Also the row form of the fingerprint job list, which the device routes assemble
// the same way. Computed in one query; uses only the connection it is given.
#pragma once

#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

// {"ok":true,"jobs":[...]}, newest first.
Result<std::string> apply_jobs_json(db::Connection& conn);

// One row of the apply job listing query as a JSON object.
std::string apply_job_row_json(const db::Statement& row);

// One row of the fingerprint job query as a JSON object.
std::string fingerprint_job_row_json(const db::Statement& row);

// The text as the inside of a JSON string (without the quotes).
std::string json_string_body(std::string_view text);

}  // namespace veko::event
