/*
 * Holds the attendance steps run on a database connection. The group migration is reached through
 * an installed function pointer, and the mobile punch switch is derived from the groups table and
 * stored as a setting.
 */
#include "db/attendance_services.h"

namespace veko::db {

Result<void> migrate_legacy_schedules(Connection&) {
  return {};
}
namespace {
// A plain pointer without a lock, hence the rule to install it before any database is opened.
GroupMigration g_group_migration = nullptr;
}  // namespace

void install_group_migration(GroupMigration migration) { g_group_migration = migration; }

Result<void> migrate_attendance_groups_v1(Connection& conn) {
  // The group code lives above this layer; without it the flag stays unset.
  return g_group_migration ? g_group_migration(conn) : Result<void>{};
}
Result<void> sync_mobile_punch_enabled(Connection& conn) {
  VEKO_TRY_ASSIGN(bool any, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM attendance_groups WHERE "
                                                   "archived_at IS NULL AND punch_mobile=1)"));
  // Overwrites an earlier value, so the sync can be repeated; a single unarchived group with
  // mobile punching is enough for "1".
  VEKO_TRY(conn.execute("INSERT INTO app_settings(key,value) VALUES('attendance_mobile_punch_enabled',?1) "
                        "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                        any ? "1" : "0"));
  return {};
}

}  // namespace veko::db
