// The sync preview of one controller: which persons, time zones and holidays on
// the controller differ from the database, and which differing persons could be
// written now, each with the token that pins the person's configuration as
// previewed. Reads the controller (clock, zones, holidays, one record and on the
// E series one name per person, at most 500 persons) and writes nothing, neither
// to the controller nor to the database.
// Runs on the caller's thread; each controller read takes the controller's lock
// for its own exchange, so other work may interleave between reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "server/registry.h"

namespace veko {

// sha256_hex of "device-sync-config-v1|{zone rows}|{holiday dates}".
Result<std::string> device_sync_config_fingerprint(db::Connection& conn);

// The preview answer as JSON text; {"ok":false,...} for an unknown controller.
// A database error fails the whole preview.
Result<std::string> device_sync_preview(db::Connection& conn,
                                        const std::vector<server::ActiveDevice>& active,
                                        std::string_view device_key);

inline constexpr std::size_t kPreviewPersons = 500;

}  // namespace veko
