/*
 * Holds the SQL text that creates the tables for access rules, people, backups, cameras,
 * notifications, HR, approvals, imports, lifts and mobile keys. The header must be included here:
 * its extern declarations give these const strings external linkage, without which other files
 * could not link to them. Since a table that exists is left alone, editing a column here reaches
 * only databases that lack the table. Text timestamps default to UTC plus eight hours, except
 * started_at in device_upload_attempts, taken_at in param_snapshots and created_at in
 * legacy_card_dropped, which are plain UTC. SQLite acts on the REFERENCES and CASCADE clauses only
 * while foreign_keys is on for the connection.
 */
#include "db/schema.h"

namespace veko::db::schema {

// Deleting a group cascades to legacy_roveva_group_map only; group_id in roveva_group_devices and
// user_roveva has no reference, so those rows stay until code removes or moves them. user_roveva
// accepts zone 0 to 63 while time_zones holds 1 to 63, so zone 0 can be assigned but never has a
// row to look up. The door_bits default 65535 has the low sixteen bits set. The holiday check
// tests only that the date has ten characters, as in 2024-01-31, not that such a day exists.
const std::string kAccessTables = R"sql(
CREATE TABLE IF NOT EXISTS roveva_groups(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, builtin TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS legacy_roveva_group_map(
  source_group INTEGER PRIMARY KEY CHECK(source_group BETWEEN 0 AND 255),
  group_id INTEGER NOT NULL REFERENCES roveva_groups(id) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS device_upload_attempts(
  id INTEGER PRIMARY KEY AUTOINCREMENT, device_key TEXT NOT NULL, user_no INTEGER NOT NULL,
  preview_token TEXT NOT NULL, allowed INTEGER NOT NULL, door_bits INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', operation TEXT NOT NULL DEFAULT 'write',
  started_at TEXT NOT NULL DEFAULT (datetime('now')), finished_at TEXT, person_id INTEGER, fingerprint TEXT);
CREATE TABLE IF NOT EXISTS roveva_group_devices(
  group_id INTEGER NOT NULL, device_key TEXT NOT NULL, door_bits INTEGER NOT NULL DEFAULT 65535,
  PRIMARY KEY(group_id, device_key));
CREATE TABLE IF NOT EXISTS user_roveva(
  user_no INTEGER PRIMARY KEY, mode INTEGER NOT NULL CHECK(mode BETWEEN 0 AND 3),
  zone INTEGER NOT NULL CHECK(zone BETWEEN 0 AND 63), group_id INTEGER NOT NULL,
  zone2 INTEGER NOT NULL DEFAULT 0, patrol INTEGER NOT NULL DEFAULT 0, fp_card_omit INTEGER NOT NULL DEFAULT 1,
  card_fp_omit INTEGER NOT NULL DEFAULT 1, expire_enable INTEGER NOT NULL DEFAULT 0,
  guest INTEGER NOT NULL DEFAULT 0, pwd_change INTEGER NOT NULL DEFAULT 0,
  antipassback INTEGER NOT NULL DEFAULT 0, expire_y INTEGER NOT NULL DEFAULT 0,
  expire_m INTEGER NOT NULL DEFAULT 0, expire_d INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS time_zones(
  idx INTEGER PRIMARY KEY CHECK(idx BETWEEN 1 AND 63), name TEXT NOT NULL DEFAULT '',
  holiday_pass INTEGER NOT NULL DEFAULT 0, link INTEGER NOT NULL DEFAULT 0, level INTEGER NOT NULL DEFAULT 0,
  days TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS holiday_dates(date TEXT PRIMARY KEY CHECK(length(date)=10), name TEXT NOT NULL DEFAULT '');
)sql";

// The tables are tied by idx values alone, without foreign keys, so removing a timezone_retired
// row leaves its refs in place. The primary key of the refs finds everything held under one idx,
// and the extra index answers the opposite question of which idx values one person on one device
// still has. Profile names are unique with case respected, so names differing only in case can
// coexist.
const std::string kTimezoneWorkspace = R"sql(
CREATE TABLE IF NOT EXISTS timezone_editors(
  root INTEGER PRIMARY KEY, document TEXT NOT NULL, slots TEXT NOT NULL, signature TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS timezone_profiles(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, snapshot TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS timezone_retired(idx INTEGER PRIMARY KEY, reusable INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS timezone_retired_refs(
  idx INTEGER NOT NULL, user_no INTEGER NOT NULL, device_key TEXT NOT NULL, PRIMARY KEY(idx,user_no,device_key));
CREATE INDEX IF NOT EXISTS timezone_retired_person ON timezone_retired_refs(user_no,device_key);
)sql";

// The index lists backups newest first and falls back to id because created_at has a resolution of
// one second, so two backups can share it. run_date is the primary key, which allows one row per
// date: a retry has to update that row, as a second plain insert fails. finished_at and
// secondary_path start as an empty string, not NULL, so test them against ''.
const std::string kBackupTables = R"sql(
CREATE TABLE IF NOT EXISTS migration_backups(
  id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('import_before','import_after','restore_guard','restored_point')),
  path TEXT NOT NULL, sha256 TEXT NOT NULL, size_bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE INDEX IF NOT EXISTS migration_backups_created ON migration_backups(created_at DESC,id DESC);
CREATE TABLE IF NOT EXISTS scheduled_backup_runs(
  run_date TEXT PRIMARY KEY, status TEXT NOT NULL DEFAULT 'running', attempts INTEGER NOT NULL DEFAULT 1,
  backup_id INTEGER, secondary_path TEXT NOT NULL DEFAULT '', detail TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), finished_at TEXT NOT NULL DEFAULT '');
)sql";

// The last statement indexes roveva_events, which this batch doesn't create; SQLite rejects an
// index on a table that doesn't exist, so the batch creating that table must run first. Both
// member tables lose their rows when the users row is deleted. A member has one profile but can
// have several share links, since only token_hash is unique there.
const std::string kMemberTables = R"sql(
CREATE TABLE IF NOT EXISTS member_profiles(
  user_no INTEGER PRIMARY KEY REFERENCES users(user_no) ON DELETE CASCADE, plan_id TEXT NOT NULL DEFAULT '',
  plan_name TEXT NOT NULL DEFAULT '', issued_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),
  anonymized_at TEXT, valid_until TEXT, auto_revoked_at TEXT);
CREATE TABLE IF NOT EXISTS member_share_links(
  token_hash TEXT PRIMARY KEY, user_no INTEGER NOT NULL REFERENCES users(user_no) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), revoked_at TEXT);
-- The visits of the member list: each member's granted reads, read in time order from the index alone.
CREATE INDEX IF NOT EXISTS idx_events_user_func_time ON roveva_events(user_no, func_code, event_time);
)sql";

// Deleting a camera removes its camera_doors rows but not its event_snapshots, whose camera_id has
// no reference; the copied camera name keeps those rows readable afterwards. An event_id is
// meaningful only together with event_origin, because card event 5 and system event 5 are
// different events, so lookups need both. The pair isn't unique, which lets one event have several
// snapshots. The index on captured_at serves searches by time across all events.
const std::string kCameraTables = R"sql(
CREATE TABLE IF NOT EXISTS cameras(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, brand TEXT NOT NULL DEFAULT 'custom',
  host TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 80, channel INTEGER NOT NULL DEFAULT 1,
  snapshot_url TEXT NOT NULL, username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '',
  allow_insecure_tls INTEGER NOT NULL DEFAULT 0,
  mode TEXT NOT NULL DEFAULT 'abnormal' CHECK(mode IN ('abnormal','all','off')),
  delay_ms INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1, last_ok_at TEXT,
  last_error TEXT NOT NULL DEFAULT '', last_latency_ms INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE IF NOT EXISTS camera_doors(
  camera_id INTEGER NOT NULL REFERENCES cameras(id) ON DELETE CASCADE, device_key TEXT NOT NULL,
  PRIMARY KEY (camera_id, device_key));
CREATE TABLE IF NOT EXISTS event_snapshots(
  id INTEGER PRIMARY KEY AUTOINCREMENT, event_origin TEXT NOT NULL CHECK(event_origin IN ('card','system')),
  event_id INTEGER NOT NULL, camera_id INTEGER NOT NULL, camera_name_snapshot TEXT NOT NULL DEFAULT '',
  rel_path TEXT NOT NULL, size_bytes INTEGER NOT NULL,
  captured_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE INDEX IF NOT EXISTS event_snapshots_event ON event_snapshots(event_origin, event_id);
CREATE INDEX IF NOT EXISTS event_snapshots_captured ON event_snapshots(captured_at);
)sql";

const std::string kTodoTables = R"sql(
CREATE TABLE IF NOT EXISTS todo_snoozes(
  todo_key TEXT PRIMARY KEY, domain TEXT NOT NULL, signature TEXT NOT NULL, until TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '', account_id INTEGER, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS todo_dismissals(
  todo_key TEXT PRIMARY KEY, domain TEXT NOT NULL, signature TEXT NOT NULL, account_id INTEGER,
  created_at TEXT NOT NULL);
)sql";

// Device name and model are copied into each row, so a snapshot keeps the values it was taken with
// when the device is renamed. Neither device_key nor name is unique, so a device can have many
// snapshots, even under the same name.
const std::string kParamSnapshots = R"sql(
CREATE TABLE IF NOT EXISTS param_snapshots(
  id INTEGER PRIMARY KEY AUTOINCREMENT, device_key TEXT NOT NULL, device_name TEXT NOT NULL, model TEXT NOT NULL,
  name TEXT NOT NULL, data TEXT NOT NULL, taken_at TEXT NOT NULL DEFAULT (datetime('now')));
)sql";

// The text key makes queuing idempotent: inserting the same key twice conflicts instead of
// creating a second message. Times here are integers, with 0 as the default for those not set yet,
// and created_at must be supplied by the writer. The index gives the rows of one status in order
// of creation. branches.id has no AUTOINCREMENT, so after the highest id is deleted the next
// insert without an explicit id can receive it again.
const std::string kNotifyTables = R"sql(
CREATE TABLE IF NOT EXISTS notify_outbox(
  key TEXT PRIMARY KEY, kind TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending', tries INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '',
  done_at INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS notify_outbox_status ON notify_outbox(status,created_at);
CREATE TABLE IF NOT EXISTS branches(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, token_hash TEXT NOT NULL DEFAULT '', pair_hash TEXT NOT NULL DEFAULT '',
  pair_expires INTEGER NOT NULL DEFAULT 0, enabled INTEGER NOT NULL DEFAULT 1, paired_at INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0, app_version TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
)sql";

// Department codes are unique regardless of ASCII case, but only when not empty: HR and hr
// collide, while many departments may have ''. The UNIQUE on position names respects case, and the
// extra NOCASE index is what makes Clerk and clerk collide. person_id as primary key allows one
// current assignment per person, so a change overwrites the row and the earlier state survives
// only in hr_assignment_history. That table stores department and position names as text, so later
// renames don't alter it.
const std::string kHrTables = R"sql(
CREATE TABLE IF NOT EXISTS hr_departments(
  id INTEGER PRIMARY KEY AUTOINCREMENT, code TEXT NOT NULL DEFAULT '', name TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), sort_order INTEGER NOT NULL DEFAULT 0,
  parent_id INTEGER REFERENCES hr_departments(id), manager_user_no INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS hr_department_code_unique ON hr_departments(code COLLATE NOCASE) WHERE code<>'';
CREATE TABLE IF NOT EXISTS hr_positions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)),
  updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE UNIQUE INDEX IF NOT EXISTS hr_position_name_nocase ON hr_positions(name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS hr_person_assignments(
  person_id INTEGER PRIMARY KEY REFERENCES person_identity(id), department_id INTEGER REFERENCES hr_departments(id),
  position_id INTEGER REFERENCES hr_positions(id), effective_from TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE IF NOT EXISTS hr_assignment_history(
  id INTEGER PRIMARY KEY AUTOINCREMENT, person_id INTEGER NOT NULL, user_no INTEGER NOT NULL,
  old_department_id INTEGER, old_position_id INTEGER, new_department_id INTEGER, new_position_id INTEGER,
  old_department TEXT NOT NULL DEFAULT '', old_position TEXT NOT NULL DEFAULT '',
  department TEXT NOT NULL DEFAULT '', position TEXT NOT NULL DEFAULT '', effective_from TEXT NOT NULL,
  changed_by TEXT NOT NULL, changed_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE INDEX IF NOT EXISTS hr_assignment_history_person ON hr_assignment_history(person_id,id DESC);
)sql";

// The approval_people key leaves out mode, so one account can't both include and exclude the same
// person; switching mode means updating the row. Its index serves the reverse lookup, from a
// person to the accounts. approval_overrides holds one account per person, whereas a department
// can have several approvers. Of these tables only person_photos is tied to users and cleared with
// the person; the others need their rows removed by code.
const std::string kApprovalTables = R"sql(
CREATE TABLE IF NOT EXISTS person_photos(
  user_no INTEGER PRIMARY KEY REFERENCES users(user_no) ON DELETE CASCADE, photo BLOB NOT NULL, thumb BLOB NOT NULL,
  updated_by TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE IF NOT EXISTS approval_people(
  account_id INTEGER NOT NULL, user_no INTEGER NOT NULL, mode TEXT NOT NULL CHECK(mode IN ('include','exclude')),
  PRIMARY KEY(account_id,user_no));
CREATE INDEX IF NOT EXISTS approval_people_user ON approval_people(user_no,account_id);
CREATE TABLE IF NOT EXISTS approval_overrides(user_no INTEGER PRIMARY KEY, account_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS hr_department_approvers(
  department_id INTEGER NOT NULL, user_no INTEGER NOT NULL, PRIMARY KEY(department_id,user_no));
)sql";

// punch_mobile_meta is keyed by person number, date and time, so two entries for the same person
// at the same recorded time collide. Its coordinates and accuracy may be NULL, which keeps a
// missing position distinct from a real value of 0. Unbound controllers are identified by area and
// node together, while legacy_group_missing_doors records only the node, so the same node number
// from two areas shares one row per group.
const std::string kLegacyImportTables = R"sql(
CREATE TABLE IF NOT EXISTS legacy_card_dropped(
  user_no INTEGER PRIMARY KEY, card TEXT NOT NULL DEFAULT '', owner INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS legacy_unbound_controllers(
  area INTEGER NOT NULL, node INTEGER NOT NULL, name TEXT NOT NULL DEFAULT '', PRIMARY KEY(area,node));
CREATE TABLE IF NOT EXISTS legacy_group_missing_doors(
  group_id INTEGER NOT NULL, node INTEGER NOT NULL, PRIMARY KEY(group_id,node));
CREATE TABLE IF NOT EXISTS punch_mobile_meta(
  user_no INTEGER NOT NULL, date TEXT NOT NULL, time TEXT NOT NULL, person_id INTEGER,
  client_ip TEXT NOT NULL DEFAULT '', rule_label TEXT NOT NULL DEFAULT '', lat REAL, lng REAL, accuracy REAL,
  location_id INTEGER, location_name TEXT NOT NULL DEFAULT '', PRIMARY KEY(user_no,date,time));
)sql";

// A floor name is unique within its car, so two cars can both have a floor named 1F. The partial
// index stops two floors of a car from sharing a relay but lets any number of them have none.
// Swapping the relays of two floors therefore needs one of them set to NULL first. seq isn't
// unique, so sorting by it alone can leave ties. Floors have no foreign key to lift_cars and must
// be deleted along with the car by code.
const std::string kLiftTables = R"sql(
CREATE TABLE IF NOT EXISTS lift_cars(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, device_key TEXT NOT NULL UNIQUE,
  boards INTEGER NOT NULL DEFAULT 1 CHECK(boards BETWEEN 1 AND 4),
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE IF NOT EXISTS lift_floors(
  car_id INTEGER NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL, relay INTEGER, PRIMARY KEY(car_id,name));
CREATE UNIQUE INDEX IF NOT EXISTS lift_floors_relay ON lift_floors(car_id,relay) WHERE relay IS NOT NULL;
CREATE TABLE IF NOT EXISTS lift_applied(
  device_key TEXT NOT NULL, user_no INTEGER NOT NULL, bits INTEGER NOT NULL, PRIMARY KEY(device_key,user_no));
)sql";

// The partial index allows one key per person with revoked_at NULL and any number of revoked ones.
// Replacing a key therefore has an order: set revoked_at on the old row, then insert the new one,
// since the reverse violates the index. token_hash is unique over revoked rows too, so an old hash
// can't be issued again.
const std::string kMobileKeysTable = R"sql(
CREATE TABLE IF NOT EXISTS mobile_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT, token_hash TEXT NOT NULL UNIQUE, user_no INTEGER NOT NULL,
  person_id INTEGER NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')),
  created_by TEXT NOT NULL DEFAULT '', revoked_at TEXT, last_used_at TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS mobile_keys_one_live ON mobile_keys(person_id) WHERE revoked_at IS NULL;
)sql";

}  // namespace veko::db::schema
