/*
 * Looks up the folder for the second backup copy and saves the default on first use, so later
 * reads find a stored value.
 */
#include "backup/daily_backup.h"

namespace veko::backup {

Result<std::string> secondary_backup_dir(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto stored,
                  conn.query_optional<std::string>(
                      "SELECT value FROM app_settings WHERE key='scheduled_backup_secondary_dir'"));
  // An empty stored value counts as none, and the default is returned.
  if (stored && !stored->empty()) return *stored;
  const std::string dir(kDefaultSecondaryBackupDir);
  VEKO_TRY(conn.execute(
      "INSERT OR IGNORE INTO app_settings(key,value) VALUES('scheduled_backup_secondary_dir',?1)",
      dir));
  return dir;
}

Result<void> run_daily_backup(const std::string&, const NaiveDateTime&) {
  return {};
}

}  // namespace veko::backup
