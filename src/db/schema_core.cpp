/*
 * Holds the SQL batches that create the core SQLite tables: people, door events, punches, devices,
 * settings, the frame queue, apply jobs, biometrics and identities. Raw frames, parsed events and
 * punches sit in separate tables joined by ids or by user, date and time, mostly without foreign
 * keys, so the writing code must keep those links right. Several unique and partial indexes carry
 * rules that the column definitions don't show. kEventIndexBatch needs the tables of kBaseBatch
 * and must run after it. IF NOT EXISTS makes repeat runs harmless to existing tables, but also
 * means that an edited definition doesn't alter them.
 */
#include "db/schema.h"

namespace veko::db::schema {

// Run this batch outside a transaction, because SQLite refuses to switch to WAL or change
// synchronous inside one. WAL mode is stored in the database file, but synchronous and
// busy_timeout (10000 ms, so 10 seconds) belong to the connection, and every other connection must
// set its own. The snapshot columns in roveva_events and door_commands hold names and numbers as
// text or values of their own, with no foreign key, so later edits to a user or device don't
// rewrite history. In punches, source and direction are outside the UNIQUE key: two punches by one
// user at the same date and time collide even when those differ.
const std::string kBaseBatch = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
PRAGMA busy_timeout=10000;
CREATE TABLE IF NOT EXISTS pending_user_deletes(
  user_no INTEGER PRIMARY KEY, token TEXT NOT NULL, due_at INTEGER NOT NULL, actor_id INTEGER,
  actor TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE IF NOT EXISTS users(
  user_no INTEGER PRIMARY KEY, card_tag INTEGER, card_display TEXT, emp_id TEXT, name TEXT, alias TEXT,
  pin INTEGER, dept1 INTEGER, dept2 INTEGER,
  employment_status TEXT NOT NULL DEFAULT 'active' CHECK(employment_status IN ('active','leave_pending','inactive')),
  employment_start TEXT, employment_end TEXT,
  person_kind TEXT NOT NULL DEFAULT 'staff' CHECK(person_kind IN ('staff','member')),
  updated_at TEXT DEFAULT (datetime('now','+8 hours')), lift_floors TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS employment_history(
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_no INTEGER NOT NULL, old_status TEXT, new_status TEXT NOT NULL,
  old_start TEXT, new_start TEXT, old_end TEXT, new_end TEXT, changed_by TEXT NOT NULL,
  changed_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE TABLE IF NOT EXISTS legacy_user_profiles(
  user_no INTEGER PRIMARY KEY REFERENCES users(user_no) ON DELETE CASCADE, gender INTEGER, birthday TEXT,
  national_id TEXT, phone TEXT, email TEXT, address TEXT, car_no TEXT, department1 INTEGER, department2 INTEGER,
  attendance_group INTEGER, time_zone INTEGER, door_group INTEGER, roveva_level INTEGER, roveva_mode INTEGER,
  valid_from TEXT, valid_to TEXT, expiry_enabled INTEGER, department1_name TEXT, department2_name TEXT,
  attendance_group_name TEXT, updated_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), phone2 TEXT);
CREATE TABLE IF NOT EXISTS controllers(node INTEGER PRIMARY KEY, ip TEXT, name TEXT);
CREATE TABLE IF NOT EXISTS roveva_events(
  id INTEGER PRIMARY KEY AUTOINCREMENT, node INTEGER, event_time TEXT, func_code INTEGER, event_name TEXT,
  user_no INTEGER, card_tag INTEGER, card_display TEXT, name_snapshot TEXT,
  device_name_snapshot TEXT NOT NULL DEFAULT '', device_node_snapshot INTEGER, port INTEGER,
  created_at TEXT DEFAULT (datetime('now','+8 hours')), source_device TEXT, device_direction_snapshot TEXT,
  person_no_snapshot INTEGER, alias_snapshot TEXT, emp_id_snapshot TEXT, dept_id_snapshot INTEGER,
  dept_name_snapshot TEXT, title_snapshot TEXT, door_name_snapshot TEXT, area_snapshot TEXT,
  deny_reason_snapshot TEXT);
CREATE TABLE IF NOT EXISTS door_commands(
  id INTEGER PRIMARY KEY AUTOINCREMENT, device_key TEXT NOT NULL, node INTEGER NOT NULL, door TEXT NOT NULL,
  actor_id INTEGER NOT NULL, actor_name TEXT NOT NULL, device_name_snapshot TEXT NOT NULL DEFAULT '',
  device_node_snapshot INTEGER, key_id INTEGER, user_no INTEGER NOT NULL DEFAULT 0,
  name_snapshot TEXT NOT NULL DEFAULT '', dept_snapshot TEXT NOT NULL DEFAULT '',
  dept_id_snapshot INTEGER NOT NULL DEFAULT 0, emp_id_snapshot TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'sending', detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')), door_name_snapshot TEXT, area_snapshot TEXT,
  direction_snapshot TEXT);
CREATE TABLE IF NOT EXISTS punches(
  user_no INTEGER, date TEXT, time TEXT, source TEXT, direction TEXT, UNIQUE(user_no, date, time));
)sql";

// SQLite treats nulls as distinct in a unique index, so source_device and port are wrapped in
// COALESCE. Two otherwise equal events with a null port are both indexed as -1 and the second is
// rejected; a null in an unwrapped column such as card_tag still makes rows distinct. Creating
// this index fails if duplicates are already stored. The expression indexes help only queries that
// repeat the same expression, for example substr(event_time,1,10), which turns '2024-03-05
// 08:10:00' into '2024-03-05'. In event_punch_links an event has at most one punch, but several
// events may point to the same one.
const std::string kEventIndexBatch = R"sql(
DROP INDEX IF EXISTS idx_event_dedup;
CREATE UNIQUE INDEX IF NOT EXISTS idx_event_source_dedup ON roveva_events(
  COALESCE(source_device,''), node, event_time, user_no, card_tag, func_code, COALESCE(port,-1));
CREATE INDEX IF NOT EXISTS idx_events_device_func_id ON roveva_events(source_device, func_code, id);
CREATE INDEX IF NOT EXISTS idx_events_time_func ON roveva_events(event_time, func_code, id);
CREATE INDEX IF NOT EXISTS idx_events_time_recorded ON roveva_events(event_time, created_at, id);
-- The access log's row order (recorded time, id), walked page by page without a sort.
CREATE INDEX IF NOT EXISTS idx_events_recorded ON roveva_events(
  COALESCE(created_at,event_time,''), id, event_time, created_at);
-- Per day, the first and last recorded time, one seek each: the bounds of that walk.
CREATE INDEX IF NOT EXISTS idx_events_day_recorded ON roveva_events(
  substr(event_time,1,10), COALESCE(created_at,event_time,''));
CREATE INDEX IF NOT EXISTS idx_users_card_tag ON users(card_tag, user_no);
CREATE INDEX IF NOT EXISTS idx_door_commands_created ON door_commands(created_at, id);
CREATE TABLE IF NOT EXISTS event_punch_links(
  event_id INTEGER PRIMARY KEY, user_no INTEGER NOT NULL, date TEXT NOT NULL, time TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_event_punch_links_user_dt ON event_punch_links(user_no, date, time, event_id);
CREATE INDEX IF NOT EXISTS idx_punches_date_time ON punches(date, time, user_no);
)sql";

// CHECK(id=1) limits device_config_meta to a single row, and as it has no other column, the row's
// presence is all it can tell. UNIQUE(address,node) in configured_devices also counts rows with
// retired_at set, so a retired device keeps its pair taken, and adding a device at the same
// address and node means reusing or changing that row. device_clock and device_probe_health hold
// one row per device, the latest reading and not a history. Both default to UTC, but checked_at
// also carries milliseconds.
const std::string kDeviceTables = R"sql(
CREATE TABLE IF NOT EXISTS device_config_meta(id INTEGER PRIMARY KEY CHECK(id=1));
CREATE TABLE IF NOT EXISTS device_clock(
  device_key TEXT PRIMARY KEY, drift INTEGER, device_time TEXT, read_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS configured_devices(
  device_key TEXT PRIMARY KEY, address TEXT NOT NULL, node INTEGER NOT NULL, name TEXT NOT NULL, retired_at TEXT,
  model TEXT NOT NULL DEFAULT 'E', area TEXT NOT NULL DEFAULT '', door_name TEXT NOT NULL DEFAULT '',
  direction TEXT NOT NULL DEFAULT 'single' CHECK(direction IN ('single','in','out')),
  apply_target INTEGER NOT NULL DEFAULT 1 CHECK(apply_target IN (0,1)),
  power_saver INTEGER NOT NULL DEFAULT 0 CHECK(power_saver IN (0,1)),
  model_confirmed INTEGER NOT NULL DEFAULT 1 CHECK(model_confirmed IN (0,1)),
  biometric TEXT NOT NULL DEFAULT '', mobile_open INTEGER NOT NULL DEFAULT 0, UNIQUE(address,node));
CREATE TABLE IF NOT EXISTS device_probe_health(
  device_key TEXT PRIMARY KEY, state TEXT NOT NULL CHECK(state IN ('response','transport_error')),
  detail TEXT NOT NULL DEFAULT '', checked_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f','now')));
)sql";

// UNIQUE(slot,run_date) allows one clock sync row per slot and day: a second insert for the same
// pair fails, while the same slot on the next day is accepted. run_date is supplied by the writer
// and started_at defaults to UTC, so near midnight their dates can differ; don't derive one from
// the other.
const std::string kSettingsTables = R"sql(
CREATE TABLE IF NOT EXISTS app_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clock_sync_runs(
  id INTEGER PRIMARY KEY AUTOINCREMENT, slot TEXT NOT NULL, run_date TEXT NOT NULL,
  started_at TEXT NOT NULL DEFAULT (datetime('now')), ok INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0, detail TEXT NOT NULL DEFAULT '', UNIQUE(slot,run_date));
)sql";

// A receipt is identified by device, exact frame bytes and parser version. The same frame read
// three times under version 1 fits in one row, with seen_count and last_seen there to record the
// repeats, while version 2 can store that frame again in a row of its own. event_id is null until
// a receipt is tied to an event. event_transport_health keeps the current state per device,
// whereas device_link_log gains a row per entry. The log's time has 8 hours added and the other
// defaults here are UTC, so convert before comparing them.
const std::string kEventTables = R"sql(
CREATE TABLE IF NOT EXISTS event_receipts(
  id INTEGER PRIMARY KEY AUTOINCREMENT, source_device TEXT NOT NULL, requested_node INTEGER NOT NULL,
  raw_frame BLOB NOT NULL, parser_version INTEGER NOT NULL, state TEXT NOT NULL DEFAULT 'received',
  event_id INTEGER, detail TEXT NOT NULL DEFAULT '', seen_count INTEGER NOT NULL DEFAULT 1,
  first_seen TEXT NOT NULL DEFAULT (datetime('now')), last_seen TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE(source_device,raw_frame,parser_version));
CREATE TABLE IF NOT EXISTS event_transport_health(
  source_device TEXT PRIMARY KEY, state TEXT NOT NULL, failures INTEGER NOT NULL DEFAULT 0,
  checked_at TEXT NOT NULL DEFAULT (datetime('now')), last_response_at TEXT);
CREATE TABLE IF NOT EXISTS device_link_log(
  id INTEGER PRIMARY KEY AUTOINCREMENT, source_device TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('offline','online')), at TEXT NOT NULL DEFAULT (datetime('now','+8 hours')));
CREATE INDEX IF NOT EXISTS device_link_log_at ON device_link_log(at);
CREATE TABLE IF NOT EXISTS device_poll_stats(
  source_device TEXT NOT NULL, bucket TEXT NOT NULL, ok INTEGER NOT NULL DEFAULT 0,
  fail INTEGER NOT NULL DEFAULT 0, drops INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(source_device,bucket));
CREATE TABLE IF NOT EXISTS event_transport_detail(
  source_device TEXT PRIMARY KEY, detail TEXT NOT NULL DEFAULT '', checked_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS event_collection_notices(
  source_device TEXT NOT NULL, kind TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '',
  first_seen TEXT NOT NULL DEFAULT (datetime('now')), last_seen TEXT NOT NULL DEFAULT (datetime('now')),
  seen_count INTEGER NOT NULL DEFAULT 1, PRIMARY KEY(source_device,kind));
)sql";

// The partial unique indexes act as locks. A device can have one session that is 'active' or
// 'blocked', and one advance in the four listed states. If position 5 is 'uncertain', inserting
// position 6 as 'prepared' fails until 5 moves to a state outside that list.
// UNIQUE(device,epoch,position) covers every state, so a finished position can't be inserted again
// within its epoch. A new state that should still hold the device must be added to the WHERE
// clause, and the existing index dropped first, because IF NOT EXISTS keeps the old one.
const std::string kQueueTables = R"sql(
CREATE TABLE IF NOT EXISTS queue_sessions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, epoch TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE UNIQUE INDEX IF NOT EXISTS queue_exclusive_session ON queue_sessions(device) WHERE state IN ('active','blocked');
CREATE TABLE IF NOT EXISTS queue_advances(
  id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, receipt_id INTEGER NOT NULL,
  device TEXT NOT NULL, epoch TEXT NOT NULL, position INTEGER NOT NULL, raw_frame BLOB NOT NULL,
  state TEXT NOT NULL DEFAULT 'prepared', reason TEXT NOT NULL DEFAULT '', response BLOB,
  send_started INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')), finished_at TEXT,
  UNIQUE(device,epoch,position));
CREATE UNIQUE INDEX IF NOT EXISTS queue_one_unresolved ON queue_advances(device)
  WHERE state IN ('prepared','inflight','acknowledged','uncertain');
CREATE TABLE IF NOT EXISTS queue_holds(
  device TEXT PRIMARY KEY, reason TEXT NOT NULL, held_at TEXT NOT NULL DEFAULT (datetime('now')));
)sql";

// apply_items has no unique key beyond its id, so the same person and device can be queued
// repeatedly; ids grow with each insert, and apply_items_scope lets a query find the newest item
// for a pair without a sort. apply_run_devices keeps one outcome per device within a job, apart
// from the states of the single items. device_config_applied holds just one fingerprint per device
// and kind, so a newer one has to overwrite it.
const std::string kApplyTables = R"sql(
CREATE TABLE IF NOT EXISTS apply_jobs(
  id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT NOT NULL, actor_id INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE IF NOT EXISTS apply_items(
  id INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, user_no INTEGER NOT NULL,
  device_key TEXT NOT NULL, fingerprint TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'queued',
  msg TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  kind TEXT NOT NULL DEFAULT 'person', lift_to INTEGER, lift_users TEXT);
CREATE INDEX IF NOT EXISTS apply_items_queue ON apply_items(state,device_key);
CREATE INDEX IF NOT EXISTS apply_items_scope ON apply_items(device_key,user_no,id);
CREATE TABLE IF NOT EXISTS apply_run_devices(
  job_id INTEGER NOT NULL, device_key TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('queued','offline','nothing')), pending INTEGER NOT NULL DEFAULT 0,
  msg TEXT NOT NULL DEFAULT '', PRIMARY KEY(job_id,device_key));
CREATE TABLE IF NOT EXISTS device_config_applied(
  device_key TEXT NOT NULL, kind TEXT NOT NULL, fingerprint TEXT NOT NULL,
  verified_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY(device_key,kind));
)sql";

// The vault has one row per user_no, so storing a new template means replacing the old. A job can
// list a user and target device once, and a retry therefore updates that item or goes into a new
// job. In update_runs, started_at has no default and must be supplied as an integer, unlike the
// text times above it; a row starts as 'applying' with finished_at null, and stays so until
// something closes it.
const std::string kBiometricTables = R"sql(
CREATE TABLE IF NOT EXISTS biometric_vault(
  user_no INTEGER PRIMARY KEY, card_tag INTEGER NOT NULL, source_device TEXT NOT NULL,
  template_blob BLOB NOT NULL, record_lengths TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT(datetime('now')),
  actor_id INTEGER);
CREATE TABLE IF NOT EXISTS fingerprint_jobs(
  id INTEGER PRIMARY KEY AUTOINCREMENT, mode TEXT NOT NULL CHECK(mode IN ('capture','copy')),
  source_device TEXT NOT NULL, label TEXT NOT NULL, actor_id INTEGER,
  created_at TEXT NOT NULL DEFAULT(datetime('now')));
CREATE TABLE IF NOT EXISTS fingerprint_job_items(
  id INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, user_no INTEGER NOT NULL,
  target_device TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'queued', msg TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT(datetime('now')), UNIQUE(job_id,user_no,target_device));
CREATE INDEX IF NOT EXISTS fingerprint_job_queue ON fingerprint_job_items(state,target_device);
CREATE TABLE IF NOT EXISTS update_runs(
  id INTEGER PRIMARY KEY AUTOINCREMENT, from_version TEXT NOT NULL, to_version TEXT NOT NULL,
  trigger TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'applying', detail TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL, finished_at INTEGER);
)sql";

// A user_no can pass from one person to another, but active_person_slot allows only one unretired
// holder. If identity 7 holds number 12, retired_at must be set on 7 before identity 9 is inserted
// with 12, or the insert fails; retired rows are outside the index and may repeat the number.
// pending_clear is keyed by person_id and not by user_no, so work left for the former holder stays
// apart from the new one's. Slots are keyed by scan, so a new scan adds its own set beside earlier
// ones, and deleting a scan doesn't remove its slots.
const std::string kIdentityTables = R"sql(
CREATE TABLE IF NOT EXISTS person_identity(
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_no INTEGER NOT NULL, retired_at TEXT, created_at TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS active_person_slot ON person_identity(user_no) WHERE retired_at IS NULL;
CREATE TABLE IF NOT EXISTS device_scans(
  id INTEGER PRIMARY KEY AUTOINCREMENT, device_key TEXT NOT NULL, capacity INTEGER NOT NULL,
  next_slot INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT 'reading',
  started_at TEXT NOT NULL DEFAULT (datetime('now')), finished_at TEXT, source TEXT NOT NULL DEFAULT 'scan-0x87');
CREATE TABLE IF NOT EXISTS device_slots(
  scan_id INTEGER NOT NULL, user_no INTEGER NOT NULL, card_tag INTEGER NOT NULL, pin INTEGER NOT NULL,
  mode INTEGER NOT NULL, zone INTEGER NOT NULL, doors INTEGER NOT NULL, expire_y INTEGER NOT NULL,
  expire_m INTEGER NOT NULL, expire_d INTEGER NOT NULL, level INTEGER NOT NULL, option INTEGER NOT NULL,
  PRIMARY KEY(scan_id,user_no));
CREATE TABLE IF NOT EXISTS pending_clear(
  person_id INTEGER NOT NULL, user_no INTEGER NOT NULL, device_key TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending', PRIMARY KEY(person_id,device_key));
)sql";

}  // namespace veko::db::schema
