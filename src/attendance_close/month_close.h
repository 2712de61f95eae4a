// Closing an ended attendance month into a sealed, versioned snapshot. The close
// is two calls that never begin or commit a transaction: the build runs in the
// caller's read transaction (the month evaluated once, its checks, the snapshot
// text and digest, the highest punch row seen), the seal in the caller's short
// immediate transaction (the checks again, a refusal when anything the build
// read besides punches changed, the punches stored since the build recorded as
// late punches, then the version with its marks, exception record and audit row).
// Thread-safety: both calls work on the caller's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_close {

// One row of the daily view as parsed JSON, with the exception kinds of its
// person-day whose acknowledgement still matches.
struct CloseDayRow {
  nlohmann::json row;
  std::vector<std::string> acked_kinds;
};
// Every row of one date ("YYYY-MM-DD"), all pages.
using DayRowSource = std::function<Result<std::vector<CloseDayRow>>(db::Connection&, std::string_view date)>;

struct MonthCloseBuild {
  std::string month, from, to;
  std::string snapshot, sha256;
  std::int64_t last_punch_rowid = 0;
  std::string inputs_digest;  // what the build read, punches apart
};

Result<MonthCloseBuild> build_month_close(db::Connection& conn, std::string_view month, const DayRowSource& rows);

// The open exceptions acknowledged at the close.
struct CloseAcknowledgement {
  std::int64_t open_count = 0;
  std::string counts_json;
};

// The id of the new attendance_period_closes row.
Result<std::int64_t> seal_month_close(db::Connection& conn, const MonthCloseBuild& build, std::int64_t closed_by,
                                      const std::optional<CloseAcknowledgement>& acknowledged);

}  // namespace veko::attendance_close
