// The persons part of a 701 import plan: employee numbers, cards and PINs that
// already belong to other people are taken out of the rows (the person is still
// imported), and rows the people check refuses are left out one at a time.
// Reads the database only. Thread-safe per connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "legacy_migration/plan.h"
#include "people_import/csv.h"

namespace veko::legacy_migration {

// The prepared CSV, or nothing when no person can be imported (the reason is in `skipped`).
Result<std::optional<std::string>> prepare_701_persons(db::Connection& conn, const std::string& csv, bool update,
                                                       std::vector<std::string>& adjusted,
                                                       std::vector<std::string>& skipped,
                                                       std::vector<DroppedCard>& dropped);

// The column of the first header cell (trimmed, lower case) among `names`.
std::optional<std::size_t> csv_column(const people_import::CsvRow& header, std::initializer_list<std::string_view> names);
std::string csv_cell_text(const people_import::CsvRow& row, std::optional<std::size_t> column);
std::optional<std::int64_t> csv_cell_number(const people_import::CsvRow& row, std::optional<std::size_t> column);

// The people check of the import, as the people page runs it.
std::string people_preview_json(db::Connection& conn, const std::string& csv, bool update);

}  // namespace veko::legacy_migration
