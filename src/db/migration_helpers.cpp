#include <fmt/format.h>

#include <algorithm>

#include "db/migrations.h"

namespace veko::db {

std::string quote_identifier(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // An inner quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::vector<std::string>> table_columns(Connection& conn, std::string_view table) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
  st.bind_all(table);
  std::vector<std::string> out;
  VEKO_TRY(st.each_row([&](Statement& row) { out.push_back(row.text(0)); }));
  return out;
}

Result<std::optional<std::string>> table_create_sql(Connection& conn, std::string_view table) {
  return conn.query_optional<std::string>(
      "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", table);
}

Result<bool> table_exists(Connection& conn, std::string_view table) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)", table);
}

namespace {
// `definition` goes into the SQL as it is, while both names are quoted.
Result<void> alter_add_column(Connection& conn, std::string_view table, std::string_view column,
                              std::string_view definition) {
  return conn.exec_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", quote_identifier(table),
                                      quote_identifier(column), definition));
}
}  // namespace

Result<void> add_column_if_missing(Connection& conn, std::string_view table,
                                   std::string_view column, std::string_view definition) {
  VEKO_TRY_ASSIGN(auto columns, table_columns(conn, table));
  return add_column_if_absent(columns, conn, table, column, definition);
}

Result<void> add_column_if_absent(std::vector<std::string>& columns, Connection& conn,
                                  std::string_view table, std::string_view column,
                                  std::string_view definition) {
  // The match is case-sensitive but SQLite's column names are not; a name that differs only in
  // case reaches the ALTER, whose duplicate error then counts as success.
  if (std::ranges::find(columns, column) != columns.end()) return {};
  // Another connection migrating the same file may have added it meanwhile.
  VEKO_TRY(ignore_duplicate_column(alter_add_column(conn, table, column, definition)));
  // Also appended when another connection added the column, so the list keeps matching the table.
  columns.emplace_back(column);
  return {};
}

Result<void> add_person_id_column(Connection& conn, std::string_view table) {
  return add_column_if_missing(conn, table, "person_id", "INTEGER");
}

Result<void> ignore_duplicate_column(Result<void> alter) {
  if (!alter && alter.error().message.find("duplicate column name") != std::string::npos) return {};
  return alter;
}

Result<bool> leave_type_column_exists(Connection& conn, std::string_view column) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('attendance_leave_types') WHERE name=?1)",
      column);
}

// The AUTOINCREMENT high-water mark of a table, if it has one.
Result<std::optional<std::int64_t>> read_sequence(Connection& conn, std::string_view table) {
  // SQLite creates sqlite_sequence with the first AUTOINCREMENT table; before that, a query on it
  // would fail.
  VEKO_TRY_ASSIGN(const bool has_sequence, table_exists(conn, "sqlite_sequence"));
  if (!has_sequence) return std::optional<std::int64_t>{};
  return conn.query_optional<std::int64_t>("SELECT seq FROM sqlite_sequence WHERE name=?1", table);
}

Result<void> restore_sequence(Connection& conn, std::string_view table,
                              std::optional<std::int64_t> sequence) {
  if (!sequence) return {};
  // Copying rows gives the new table a mark of its highest copied id. If ids 8 to 10 were deleted
  // and 10 was the old mark, the copy leaves 7 and this sets 10 again. An empty copy may leave no
  // row to update, hence the insert.
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE sqlite_sequence SET seq=?2 WHERE name=?1",
                                            table, *sequence));
  if (changed == 0)
    VEKO_TRY(conn.execute("INSERT INTO sqlite_sequence(name,seq) VALUES(?1,?2)", table, *sequence));
  return {};
}

// A rebuild drops the table's sequence row; it is put back so ids of deleted rows
// are never given out again.
Result<void> rebuild_table(Connection& conn, std::string_view table, std::string_view new_columns,
                           std::string_view extra_sql) {
  const std::string t(table);
  VEKO_TRY_ASSIGN(const auto sequence, read_sequence(conn, table));
  const std::string fresh = t + "_new";
  VEKO_TRY_ASSIGN(auto old_columns, table_columns(conn, t));
  // The view and trigger refer to the table and are not recreated here. Dropping the "_new" table
  // clears what an interrupted rebuild may have left.
  VEKO_TRY(conn.exec_script(
      fmt::format("DROP VIEW IF EXISTS {}; DROP TRIGGER IF EXISTS {}; DROP TABLE IF EXISTS {}; "
                  "CREATE TABLE {}({});",
                  quote_identifier("live_" + t), quote_identifier(t + "_bind_person"),
                  quote_identifier(fresh), quote_identifier(fresh), new_columns)));
  VEKO_TRY_ASSIGN(auto new_cols, table_columns(conn, fresh));
  std::string copied;
  // Only columns in both shapes are copied: new ones take their defaults and the data of removed
  // ones is lost.
  for (const auto& c : new_cols) {
    if (std::ranges::find(old_columns, c) == old_columns.end()) continue;
    if (!copied.empty()) copied += ',';
    copied += quote_identifier(c);
  }
  // Indexes go with the dropped table, so extra_sql runs after the rename and must name the final
  // table.
  VEKO_TRY(conn.exec_script(
      fmt::format("INSERT INTO {0}({1}) SELECT {1} FROM {2}; DROP TABLE {2}; "
                  "ALTER TABLE {0} RENAME TO {2}; {3}",
                  quote_identifier(fresh), copied, quote_identifier(t), extra_sql)));
  return restore_sequence(conn, table, sequence);
}

// An existing key gives false even if it still says 'pending'. The claim must therefore share a
// transaction with its work, so that a failure also rolls back the marker.
Result<bool> claim_pending_marker(Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(
      int n,
      conn.execute("INSERT OR IGNORE INTO app_settings(key,value) VALUES(?1,'pending')", key));
  return n == 1;
}

Result<bool> claim_applied_marker(Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(
      int n,
      conn.execute("INSERT OR IGNORE INTO app_settings(key,value) VALUES(?1,'applied')", key));
  return n == 1;
}

Result<void> mark_applied(Connection& conn, std::string_view key) {
  VEKO_TRY(conn.execute("UPDATE app_settings SET value='applied' WHERE key=?1", key));
  return {};
}

}  // namespace veko::db
