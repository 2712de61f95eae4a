// The daily scheduled backup as the thirty-second scheduler calls it. The backup
// work fills run_daily_backup in; until then it decides that nothing is due.
// Uses only the connection it is given; thread-safe.
#pragma once

#include <string>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup {

inline constexpr std::string_view kDefaultSecondaryBackupDir =
    "/Library/Application Support/Veko Roveva/backups/secondary";

// The folder of the second backup copy; stores the default when none is stored.
Result<std::string> secondary_backup_dir(db::Connection& conn);

// Makes today's scheduled backup when it is due; the caller ignores the result.
Result<void> run_daily_backup(const std::string& db_path, const NaiveDateTime& local_now);

}  // namespace veko::backup
