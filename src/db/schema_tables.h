// A table of the schema as constant DDL: its name, the column list that goes
// between the parentheses of its create statement (the shape rebuilds copy into)
// and the create statements of its indexes. Only constant text lives here; the
// statements run through Connection::exec_script.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db {

struct TableDef {
  std::string_view name;
  std::string_view columns;
  std::string_view indexes;  // "CREATE INDEX IF NOT EXISTS ...;" statements, or empty
};

// "CREATE TABLE IF NOT EXISTS name(columns);" followed by the index statements.
std::string create_statement(const TableDef& def);

// The attendance or payroll table of that name; an unknown name gives an empty def.
const TableDef& table_def(std::string_view name);

// Creates the named tables with their indexes, in order.
Result<void> create_tables(Connection& conn, std::initializer_list<std::string_view> names);

}  // namespace veko::db
