// What a 701 import would do, before anything is written: the whole preview
// (persons, punches, events, settings, controllers, files not carried over,
// skipped and adjusted items, capacity and the fingerprint the apply must
// match), and the persons-and-punches preview of two CSV texts.
// Reads the database only; thread-safe per connection.
#pragma once

#include <set>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"
#include "legacy/import_range.h"

namespace veko::legacy_migration {

Result<std::string> preview_701_folder(db::Connection& conn, const std::string& database_path,
                                       const legacy::LegacyImportSource& source, bool update);

// {"ok","users","punches"}; `event_punches` are punches imported events would add.
std::string preview_701_punches(db::Connection& conn, const std::string& users_csv, const std::string& punch_csv,
                                bool update, const std::set<legacy::PunchRow>& event_punches);

}  // namespace veko::legacy_migration
