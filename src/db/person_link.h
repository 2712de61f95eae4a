// The person identity link of history tables: rows of attendance, request and
// payroll tables carry the person_id of the holder of their person number, so a
// reused number never shows an earlier holder's history. This file holds the
// row filter, the triggers that bind new rows, the live_ views and the one-time
// backfill that links rows written before the link existed.
// Thread-safety: plain functions over the caller's connection and transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// The SQL condition keeping only rows of the current holder; `alias` is a fixed
// alias of the caller's query, never input.
std::string active_person_row_filter(std::string_view alias);

// The active identity of a position, or none when the position has no holder.
Result<std::optional<std::int64_t>> person_id_for_user_no(Connection& conn, std::int64_t user_no);

// The subquery naming the active identity of `user_no_expr` (a fixed expression
// such as NEW.user_no, never input).
std::string active_person_id_expr(std::string_view user_no_expr);

// Every identity of a position as JSON objects {person_id, active, name, emp_id,
// retired_at}, active first, then newest first; only the active one carries the
// name and employee number of the users row.
Result<std::string> person_candidates_json(Connection& conn, std::int64_t user_no);

// Adds the person_id columns where missing, links old rows once (marker
// person_link_backfill_v1), creates the bind triggers and rebuilds the views.
// Safe to repeat.
Result<void> backfill_person_links(Connection& conn);

}  // namespace veko::db
