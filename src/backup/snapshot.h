// Database snapshots and restore copies. A snapshot is written through SQLite's
// online backup interface into a private temporary file beside the target and
// only then linked into place, so a reader never sees a half-written copy and
// an existing file is never overwritten. A restore copies a verified snapshot
// the same way.
// Thread-safe: each call uses its own connections and files.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::backup {

// A consistent copy of `database_path` at `target_path` (which must not exist).
Result<void> snapshot_database(const std::string& database_path, const std::string& target_path);

// Copies `snapshot_path` to `target_path` (which must not exist).
Result<void> restore_snapshot_file(const std::string& snapshot_path,
                                   const std::string& target_path);

// SQLite's online backup of `source`'s main schema over `dest`'s; `pages_per_step`
// -1 copies in one step. A busy answer is tried three times, 100 ms apart; a
// locked one ends the copy. `between_steps` runs after every unfinished step.
Result<void> online_copy(db::Connection& source, db::Connection& dest, int pages_per_step,
                         const std::function<void()>& between_steps = {});

// Rollback journal, every page in the one file; opened hardened (the file may be
// an upload).
Result<void> compact_snapshot(const std::string& path);

// "PRAGMA integrity_check" must answer "ok".
Result<void> snapshot_integrity_check(db::Connection& conn);

// Read-write (created when missing), URI names, no per-connection mutex, 10 s busy
// timeout; no schema step.
Result<db::Connection> open_database_direct(const std::string& path);

// Read-only open of an existing file; never creates one.
Result<db::Connection> open_database_read_only(const std::string& path);

}  // namespace veko::backup
