/*
 * Joins the loaded time zones and holidays behind a fixed version tag and hashes them, so a change
 * in either gives another fingerprint.
 */
#include "sync_config.h"

#include <fmt/format.h>

#include "core/sha256.h"
#include "holidays.h"
#include "timezones.h"

namespace veko::sync_config {

Result<std::string> device_sync_config_fingerprint(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto zones, timezones::load_time_zone_rows(conn));
  VEKO_TRY_ASSIGN(auto holidays, holidays::load_holiday_dates(conn));
  return sha256_hex(fmt::format("device-sync-config-v1|{}|{}", zones, holidays));
}

}  // namespace veko::sync_config
