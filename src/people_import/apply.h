// Writing a previewed people import: the same rows, classification and
// takeovers as the preview, then persons, profiles, departments, employment,
// assignments and access rows, and the deletions queued, all inside the
// caller's transaction (the caller commits only on success). Nothing goes to
// the controllers. The guarded form takes a verified restore point before and
// after, and runs the change in one immediate transaction on its own
// connection. Thread-safe per connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "people_import/preview.h"
#include "people_import/rows.h"

namespace veko::people_import {

inline constexpr std::string_view kImportActor = "人員匯入";

// One door group of the 701 software: its code, name and door stations (number
// and the station's 701 name), in the order the 701 files give them.
struct LegacyDoorGroup {
  std::int64_t code = 0;
  std::string name;
  std::vector<std::pair<std::int64_t, std::string>> stations;
};

struct ImportOptions {
  bool update_existing = false;
  FillMode fill = FillMode::none;
  std::optional<std::int64_t> actor_id;
  std::vector<LegacyDoorGroup> door_groups;
};

// The lift-floor and capacity checks of the running system.
struct ImportChecks {
  LiftFloorCheck floors;
  PositionCapacityCheck capacity;
};
ImportChecks system_import_checks();

// The summary text for the operator, or the first refusal.
// Requires: `conn` is inside a transaction; on failure the caller rolls back.
Result<std::string> apply_people_import(db::Connection& conn, std::string_view text, const ImportOptions& options,
                                        const ImportChecks& checks);

// The whole apply of the import route: preview, restore point, transaction,
// restore point. {"ok":..,"msg":..}; a refusal before the commit changes no person.
// Requires: `conn` is a connection of the caller's own, not inside a transaction.
std::string apply_people_import_guarded(db::Connection& conn, std::string_view text, const ImportOptions& options,
                                        const ImportChecks& checks);

}  // namespace veko::people_import
