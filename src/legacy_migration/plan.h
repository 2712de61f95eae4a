// The 701 import proper: the plan (what the read of the legacy folders gives,
// with the persons whose employee numbers, cards or PINs clash with other
// people taken out field by field, and the rows the people check refuses left
// out one by one) and its apply in one immediate transaction, which writes time
// zones, holidays, retired controllers, persons, events and punches and never a
// controller. The preview shows the same plan, so the operator confirms exactly
// what the apply writes.
// Thread-safety: each call works on the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "legacy/import_range.h"

namespace veko::legacy_migration {

struct DroppedCard {
  std::int64_t user_no = 0;
  std::string card;
  std::int64_t owner = 0;
};

struct ImportPlan {
  legacy::LegacyImportData data;  // users_csv holds the prepared persons
  std::vector<std::string> adjusted;
  std::vector<DroppedCard> dropped_cards;
  std::vector<legacy::PunchRow> punches;
};

// Requires: `database_path` is the connection's database (for the folder rules).
Result<ImportPlan> plan_701_import(db::Connection& conn, const std::string& database_path,
                                   const legacy::LegacyImportSource& source, bool update);

// The summary text. Requires: `conn` is not inside a transaction.
Result<std::string> apply_701_folder(db::Connection& conn, const ImportPlan& plan, bool update, std::int64_t actor);

// "CREATE TEMP TABLE IF NOT EXISTS legacy_701_batch_devices(...)".
Result<void> create_legacy_batch_devices_table(db::Connection& conn);

// At most the first n texts.
std::vector<std::string> first_texts(const std::vector<std::string>& texts, std::size_t n);

}  // namespace veko::legacy_migration
