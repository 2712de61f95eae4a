// The full restore of the live database from a restore point, the reset to a
// fresh installation, and the confirmation that lets collection run again after
// a restore. Both replacements run under the maintenance slot with the collection
// gate paused (station steps in progress finish first), take a guard restore
// point first and copy it back when the replacement or its check fails; after a
// restore collection stays held until an operator confirms.
// Thread-safety: one replacement at a time (the slot); each call works on the
// caller's connection, which must not be inside a transaction.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup_restore {

Result<std::string> restore_from_point(db::Connection& conn, std::int64_t point_id, std::int64_t actor);

// `confirm` is the operator's text, compared trimmed with the company name (or
// "清空" without one). The answer text, or a refusal.
Result<std::string> reset_installation(db::Connection& conn, std::string_view confirm, std::int64_t actor);

// Releases a hold a restore left (not a 701 import's).
Result<std::string> confirm_restored_collection(db::Connection& conn, std::int64_t actor);

// restore_collection_hold is '1'; every error reads as false.
bool restore_hold_recorded(db::Connection& conn);

// "PRAGMA integrity_check" on the live connection.
Result<void> check_restored_database(db::Connection& conn);

// Sets restore_offer_dismissed in cloud.json when the file exists.
Result<void> dismiss_restore_offer(const std::string& database_path);

}  // namespace veko::backup_restore
