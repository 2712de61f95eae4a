/*
 * Stores and fetches single app_settings rows through bound parameters.
 */
#include "db/settings.h"

namespace veko::db {

Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
  return conn.query_optional<std::string>("SELECT value FROM app_settings WHERE key=?1", key);
}

Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value) {
  // REPLACE relies on key being unique; it deletes the old row before inserting.
  VEKO_TRY(conn.execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES(?1,?2)", key, value));
  return {};
}

}  // namespace veko::db
