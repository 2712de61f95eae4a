// The ordered schema steps that bring any older database to the current schema,
// and the helpers those steps share. Every step changes nothing on a database that
// already has its change; one-time data moves are guarded by markers in
// app_settings ('pending' then 'applied').
// Thread-safety: the steps use only the connection they are given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

// Runs every schema step in order: the idempotent steps before the immediate
// transaction, then the rest inside it, committed at the end. `pre_existing` tells
// whether the database held data before this open (it decides the seeded wizard state).
Result<void> run_schema_steps(Connection& conn, bool pre_existing);

// ---- step helpers ----

std::string quote_identifier(std::string_view text);
Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table);
// The stored CREATE statement of a table, or nullopt when it does not exist.
Result<std::optional<std::string>> table_create_sql(Connection& conn, std::string_view table);
Result<bool> table_exists(Connection& conn, std::string_view table);

// ALTER TABLE ... ADD COLUMN when the table has no column of that name. `definition`
// is a constant SQL type and constraint text.
Result<void> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition);
// The same test against a column list read earlier; appends the name once added.
Result<void> add_column_if_absent(std::vector<std::string>& columns, Connection& conn,
                                  std::string_view table, std::string_view column,
                                  std::string_view definition);
Result<void> add_person_id_column(Connection& conn, std::string_view table);
// Turns a "duplicate column name" error of an ALTER into success.
Result<void> ignore_duplicate_column(Result<void> alter);
Result<bool> leave_type_column_exists(Connection& conn, std::string_view column);

// The AUTOINCREMENT high-water mark of `table`, and putting it back after a rebuild.
Result<std::optional<std::int64_t>> read_sequence(Connection& conn, std::string_view table);
Result<void> restore_sequence(Connection& conn, std::string_view table,
                              std::optional<std::int64_t> sequence);

// Recreates `table` with `new_columns` (a column-definition list), copying the
// columns both shapes share and keeping its AUTOINCREMENT high-water mark, then
// runs `extra_sql` (an index, or empty).
Result<void> rebuild_table(Connection& conn, std::string_view table, std::string_view new_columns,
                           std::string_view extra_sql);

// Pending-form marker: inserts `key` = 'pending'; true when this insert added it,
// i.e. the migration must run now.
Result<bool> claim_pending_marker(Connection& conn, std::string_view key);
// Applied-form marker: inserts `key` = 'applied'; true when this insert added it.
Result<bool> claim_applied_marker(Connection& conn, std::string_view key);
Result<void> mark_applied(Connection& conn, std::string_view key);

// Runs `body` once per database under a pending-form marker.
template <class F>
Result<void> run_pending_migration(Connection& conn, std::string_view marker, F&& body) {
  auto run = claim_pending_marker(conn, marker);
  if (!run) return std::unexpected(run.error());
  if (!*run) return {};
  VEKO_TRY(body());
  return mark_applied(conn, marker);
}

}  // namespace veko::db
