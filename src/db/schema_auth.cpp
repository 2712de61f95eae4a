/*
 * Holds the SQL text that creates the tables for accounts, sessions, remote sign-in, groups and
 * push subscriptions, as strings for other code to run on a SQLite database. The current tables,
 * the former ones and the push table are separate batches, so each can be run without the others.
 * Each CREATE has IF NOT EXISTS, so a repeat run changes nothing, but a column edited here doesn't
 * reach a table that already exists. The permission list stands in both kGroupPermissionsColumns,
 * a bare column list with no CREATE TABLE around it, and kAuthTables, and the two must stay equal.
 */
#include "db/schema.h"

namespace veko::db::schema {

// 'roveva' names the door-access permission everywhere (routes, groups, checks).
const std::string kGroupPermissionsColumns =
    "group_id INTEGER NOT NULL REFERENCES auth_groups(id) ON DELETE CASCADE, "
    "permission TEXT NOT NULL CHECK(permission IN "
    "('system','people','attendance','roveva','payroll','devices','remote','members')), "
    "PRIMARY KEY(group_id,permission)";

// Deleting an account cascades only into tables whose account_id has REFERENCES, and only on
// connections with foreign key enforcement on; auth_sessions and auth_account_people keep their
// rows. The trigger at the end drops remote challenges and devices when password, username or
// enabled really changes. UPDATE OF fires as soon as a column is named in SET, so the WHEN test is
// needed: writing enabled=1 over 1 deletes nothing, while 1 to 0 clears both tables. Text times
// are mixed: accounts and audit use UTC, while groups and prefs add 8 hours, so 20:00 in one is
// 04:00 next day in the other.
const std::string kAuthTables = R"sql(
CREATE TABLE IF NOT EXISTS auth_accounts(
  id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL, role TEXT NOT NULL CHECK(role IN ('admin','viewer')),
  enabled INTEGER NOT NULL DEFAULT 1, must_change_password INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), email TEXT NOT NULL DEFAULT '', disabled_reason TEXT,
  last_login_at TEXT);
CREATE TABLE IF NOT EXISTS auth_sessions(
  token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL, csrf TEXT NOT NULL, expires_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()));
CREATE INDEX IF NOT EXISTS auth_sessions_account ON auth_sessions(account_id);
CREATE INDEX IF NOT EXISTS auth_sessions_expires ON auth_sessions(expires_at);
CREATE TABLE IF NOT EXISTS auth_limits(
  principal TEXT PRIMARY KEY, failures INTEGER NOT NULL, window_start INTEGER NOT NULL,
  blocked_until INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_remote_challenges(
  token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES auth_accounts(id) ON DELETE CASCADE,
  account_state BLOB NOT NULL, code_hash BLOB NOT NULL, expires_at INTEGER NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS auth_remote_challenges_account ON auth_remote_challenges(account_id);
CREATE TABLE IF NOT EXISTS auth_remote_devices(
  token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES auth_accounts(id) ON DELETE CASCADE,
  account_state BLOB NOT NULL, verified_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS auth_remote_devices_account ON auth_remote_devices(account_id);
CREATE TABLE IF NOT EXISTS auth_reset_challenges(
  token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES auth_accounts(id) ON DELETE CASCADE,
  code_hash BLOB NOT NULL, expires_at INTEGER NOT NULL, failures INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS auth_reset_challenges_account ON auth_reset_challenges(account_id);
CREATE TABLE IF NOT EXISTS auth_audit(
  id INTEGER PRIMARY KEY AUTOINCREMENT, actor_id INTEGER, action TEXT NOT NULL, target TEXT NOT NULL,
  outcome TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE INDEX IF NOT EXISTS auth_audit_created ON auth_audit(created_at);
CREATE INDEX IF NOT EXISTS auth_audit_action ON auth_audit(action,id);
CREATE TABLE IF NOT EXISTS auth_support_sessions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, token_hash BLOB NOT NULL UNIQUE, csrf TEXT NOT NULL,
  operator TEXT NOT NULL, expires_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS auth_support_used(nonce TEXT PRIMARY KEY, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS auth_support_prefs(
  account_id INTEGER NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), PRIMARY KEY(account_id,key));
CREATE TABLE IF NOT EXISTS auth_account_people(
  account_id INTEGER PRIMARY KEY, user_no INTEGER NOT NULL UNIQUE, person_id INTEGER,
  linked_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE INDEX IF NOT EXISTS auth_account_people_user ON auth_account_people(user_no);
CREATE TABLE IF NOT EXISTS auth_groups(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  description TEXT NOT NULL DEFAULT '', builtin TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE IF NOT EXISTS auth_group_permissions(
  group_id INTEGER NOT NULL REFERENCES auth_groups(id) ON DELETE CASCADE,
  permission TEXT NOT NULL CHECK(permission IN
    ('system','people','attendance','roveva','payroll','devices','remote','members')),
  PRIMARY KEY(group_id,permission));
CREATE TABLE IF NOT EXISTS auth_account_groups(
  account_id INTEGER NOT NULL REFERENCES auth_accounts(id) ON DELETE CASCADE,
  group_id INTEGER NOT NULL REFERENCES auth_groups(id) ON DELETE CASCADE, PRIMARY KEY(account_id,group_id));
CREATE INDEX IF NOT EXISTS auth_account_groups_group ON auth_account_groups(group_id,account_id);
CREATE TABLE IF NOT EXISTS auth_group_denied(
  group_id INTEGER NOT NULL REFERENCES auth_groups(id) ON DELETE CASCADE, item TEXT NOT NULL,
  PRIMARY KEY(group_id,item));
CREATE TABLE IF NOT EXISTS auth_account_prefs(
  account_id INTEGER NOT NULL REFERENCES auth_accounts(id) ON DELETE CASCADE, key TEXT NOT NULL,
  value TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), PRIMARY KEY(account_id,key));
CREATE TRIGGER IF NOT EXISTS auth_remote_revoke_account_update
AFTER UPDATE OF password_hash, username, enabled ON auth_accounts
WHEN OLD.password_hash IS NOT NEW.password_hash OR OLD.username IS NOT NEW.username
  OR OLD.enabled IS NOT NEW.enabled
BEGIN
  DELETE FROM auth_remote_challenges WHERE account_id=OLD.id;
  DELETE FROM auth_remote_devices WHERE account_id=OLD.id;
END;
)sql";

// Here permissions belong to a single account, while kAuthTables gives them to groups. The CHECK
// accepts five names, so 'devices', 'remote' or 'members' is rejected here though
// auth_group_permissions takes it; rows can be copied from here to there without failing that
// CHECK, but not always the other way. The two indexes reverse their primary keys, which lets a
// lookup by user_no or by permission avoid a full scan. No table in kAuthTables refers to these
// three.
const std::string kFormerAuthTables = R"sql(
CREATE TABLE IF NOT EXISTS auth_account_team(
  account_id INTEGER NOT NULL, user_no INTEGER NOT NULL, PRIMARY KEY(account_id,user_no));
CREATE INDEX IF NOT EXISTS auth_account_team_user ON auth_account_team(user_no,account_id);
CREATE TABLE IF NOT EXISTS auth_account_permissions(
  account_id INTEGER NOT NULL REFERENCES auth_accounts(id) ON DELETE CASCADE,
  permission TEXT NOT NULL CHECK(permission IN ('system','people','attendance','roveva','payroll')),
  granted_by INTEGER, granted_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),
  PRIMARY KEY(account_id,permission));
CREATE INDEX IF NOT EXISTS auth_account_permissions_permission ON auth_account_permissions(permission,account_id);
CREATE TABLE IF NOT EXISTS approval_scopes(
  account_id INTEGER NOT NULL, department_id INTEGER NOT NULL, PRIMARY KEY(account_id,department_id));
)sql";

// The endpoint is unique across all accounts, not per account. If a browser already registered
// under account 3 subscribes under account 5, a plain insert fails, so the writer has to update or
// replace the existing row. account_id has no REFERENCES, so deleting an account leaves its
// subscriptions in place until they are deleted explicitly. last_used_at stays null until
// something sets it, and last_error starts as empty text, not null.
const std::string kPushSubscriptionsTable = R"sql(
CREATE TABLE IF NOT EXISTS auth_push_subscriptions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL, endpoint TEXT NOT NULL UNIQUE,
  p256dh TEXT NOT NULL, auth TEXT NOT NULL, user_agent TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), last_used_at TEXT,
  last_error TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS auth_push_subscriptions_account ON auth_push_subscriptions(account_id);
)sql";

}  // namespace veko::db::schema
