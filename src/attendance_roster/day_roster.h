// The day board: one row for every staff member who matters on one work date,
// the day's status counters over all of them, a row filter and paging. Scheduled
// people are evaluated by evaluate_person_day; people without any schedule get a
// row built here from their raw punches. Each kind of data is read once for the
// whole date.
// Thread-safety: the caller's connection and evaluation context, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_workbench/eval_context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_roster {

inline constexpr std::size_t kRosterPageSize = 100;

struct RosterQuery {
  std::string date;         // "YYYY-MM-DD"
  std::string name_filter;  // "#12" = exactly user number 12
  std::string row_filter;   // "" or "all" = every row
  std::size_t page = 1;
  std::optional<std::int64_t> team_account;
  bool finished = false;  // the day counts as over, and former staff with activity are listed
  std::string department;
  bool all_rows = false;
  const std::set<std::int64_t>* only = nullptr;  // when set, no one else is considered
};

struct RosterPage {
  std::string date;
  std::string summary;  // JSON object text
  std::vector<nlohmann::json> rows;
  std::size_t matched_total = 0, total = 0, page = 1, page_size = kRosterPageSize;
  bool period_closed = false;
};

Result<RosterPage> day_roster(db::Connection& conn, attendance_workbench::EvalContext& ctx, const RosterQuery& q);

struct RosterPunch {
  std::string date, time, source, direction;  // time "HH:MM"
};

// Both times parse and j lies at least 30 minutes after i (a later date adds 1440).
bool gap_at_least_30(const std::vector<RosterPunch>& punches, std::size_t i, std::size_t j);
// Last minus first of the punches' minutes (D+1 adds 1440); 0 with fewer than two.
Result<std::int64_t> observed_span_minutes(const std::string& date, const std::vector<RosterPunch>& punches);

}  // namespace veko::attendance_roster
