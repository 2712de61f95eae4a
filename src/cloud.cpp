#include "cloud.h"

namespace veko {

Result<void> spawn_cloud_auto_register(db::Connection& conn) {
  VEKO_TRY(
      conn.execute("INSERT INTO app_settings(key,value) VALUES('cloud_auto_register','pending') "
                   "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  return {};
}

}  // namespace veko
