// Punch corrections: a request to count one clock-in or clock-out that the
// controllers never recorded. Filing checks the punch against the day's shifts
// and overtime; approval (review_punch_correction) writes no punch: the
// evaluation and the export read approved corrections beside the punches.
// Thread-safety: every function runs on the caller's connection inside the
// caller's immediate transaction and never begins or commits one; pushes and
// webhooks after the commit are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

// The pending and approved overtime spans of the work date as minutes after
// its midnight (an end not after the start lies on the next day). With the
// day's shift window (earliest start, latest end) running past midnight, a
// span moves one day later when that brings it nearer to the window.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> overtime_spans_of_day(
    db::Connection& conn, std::int64_t user_no, std::string_view work_date,
    std::optional<std::pair<std::int64_t, std::int64_t>> shift_window);

// The shift segments of the person's day, at least 1: how many corrections of
// one kind the day may carry.
Result<std::int64_t> segment_count_of_day(db::Connection& conn, std::int64_t user_no, std::string_view work_date);

struct CorrectionFiling {
  std::int64_t user_no = 0;
  std::string work_date, punch_date, punch_time, kind, reason;
};

// Every filing check, the insert, the approval start and the audit row; the
// new correction's id. The user number is already parsed and scoped.
// Requires: an open immediate transaction; `actor` is the filing account.
Result<std::int64_t> file_punch_correction(db::Connection& conn, const CorrectionFiling& filing, std::int64_t actor);

// {"ok":true,"from","to","rows":[...]}: at most 500 corrections of the range, pending first.
Result<std::string> list_corrections(db::Connection& conn, std::string_view from, std::string_view to);

}  // namespace veko::requests
