// One payroll month computed into its snapshot document: the sealed attendance
// close, the staff and their pay periods, pay terms, monthly and recurring
// items, the approved official tables and the earlier approved runs become every
// person's pay lines, premiums, withheld tax and net pay, with the warnings and
// blockers found on the way. Reads only and opens no transaction: the callers
// (calculate and approve inside their write transactions, the health and
// staleness checks outside) decide what the reads see.
// Thread-safety: plain functions over the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::payroll {

Result<nlohmann::json> compute_payroll_snapshot(db::Connection& conn, std::string_view month);

// Person-linked rows without a link whose position also belongs to a retired
// person, so their owner cannot be told.
Result<std::int64_t> count_unattributed_legacy_rows(db::Connection& conn);

// The stored text: compact, members in byte order at every level.
std::string snapshot_text(const nlohmann::json& snapshot);

}  // namespace veko::payroll
