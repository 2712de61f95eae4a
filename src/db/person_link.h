// The person identity link of history tables: rows of attendance, request and
// payroll tables carry the person_id of the holder of their person number, so a
// reused number never shows an earlier holder's history. This file holds the
// row filter, the triggers that bind new rows, the live_ views and the one-time
// backfill that links rows written before the link existed.
// Thread-safety: plain functions over the caller's connection and transaction.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// The SQL condition keeping only rows of the current holder; `alias` is a fixed
// alias of the caller's query, never input.
std::string active_person_row_filter(std::string_view alias);

// Adds the person_id columns where missing, links old rows once (marker
// person_link_backfill_v1), creates the bind triggers and rebuilds the views.
// Safe to repeat.
Result<void> backfill_person_links(Connection& conn);

}  // namespace veko::db
