// The create statements of the schema, as constant batches grouped by area. The
// migration steps (src/db/migrations.cpp) run them in their fixed order; every
// statement is CREATE ... IF NOT EXISTS, so running a batch again changes nothing.
// New databases get the current column set straight from these statements; the
// steps add the columns that older databases lack.
#pragma once

#include <string>

namespace veko::db::schema {

// Storage core, controllers and events (schema_core.cpp).
extern const std::string kBaseBatch;        // pragmas, users, events, punches, ...
extern const std::string kEventIndexBatch;  // dedup and lookup indexes, event_punch_links
extern const std::string kDeviceTables;     // device_config_meta, configured_devices, ...
extern const std::string kSettingsTables;   // app_settings, clock_sync_runs
extern const std::string kEventTables;      // receipts, transport health, link log, ...
extern const std::string kQueueTables;      // queue_sessions, queue_advances, queue_holds
extern const std::string kApplyTables;      // apply_jobs, apply_items, ...
extern const std::string kBiometricTables;  // biometric_vault, fingerprint jobs, update_runs
extern const std::string kIdentityTables;   // person_identity, device scans, pending_clear

// Access configuration, people and members (schema_access.cpp).
extern const std::string kAccessTables;       // roveva_groups, user_roveva, time_zones, ...
extern const std::string kTimezoneWorkspace;  // timezone_editors, profiles, retired slots
extern const std::string kBackupTables;       // migration_backups, scheduled_backup_runs
extern const std::string kMemberTables;       // member_profiles, member_share_links
extern const std::string kCameraTables;       // cameras, camera_doors, event_snapshots
extern const std::string kTodoTables;         // todo_snoozes, todo_dismissals
extern const std::string kParamSnapshots;
extern const std::string kNotifyTables;    // notify_outbox, branches
extern const std::string kHrTables;        // departments, positions, assignments
extern const std::string kApprovalTables;  // person_photos, approval_people, ...
// Created by the later schema steps (lift, mobile keys, import leftovers, push).
extern const std::string kLegacyImportTables;
extern const std::string kLiftTables;
extern const std::string kMobileKeysTable;

// Accounts (schema_auth.cpp).
extern const std::string kAuthTables;  // auth_accounts ... auth_account_prefs, trigger
extern const std::string
    kFormerAuthTables;  // auth_account_team, auth_account_permissions, approval_scopes
extern const std::string kGroupPermissionsColumns;  // column list of auth_group_permissions
extern const std::string kPushSubscriptionsTable;

}  // namespace veko::db::schema
