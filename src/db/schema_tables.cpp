/*
 * Turns table names into DDL: create_tables looks each name up in the attendance and payroll
 * lists, joins the statements into one script and runs it.
 */
#include "db/schema_tables.h"

#include <fmt/format.h>

#include <array>

#include "db/schema_attendance.h"
#include "db/schema_payroll.h"

namespace veko::db {

std::string create_statement(const TableDef& def) {
  return fmt::format("CREATE TABLE IF NOT EXISTS {}({});{}", def.name, def.columns, def.indexes);
}

const TableDef& table_def(std::string_view name) {
  for (auto list : {attendance_table_defs(), payroll_table_defs()})
    for (const auto& def : list)
      if (def.name == name) return def;
  // Only constant names reach here; an unknown one is a programming fault.
  static constexpr TableDef kUnknown{"", "", ""};
  // Static storage keeps this returned reference valid; its empty name is what create_tables
  // tests.
  return kUnknown;
}

Result<void> create_tables(Connection& conn, std::initializer_list<std::string_view> names) {
  std::string batch;
  for (auto name : names) {
    const TableDef& def = table_def(name);
    if (def.name.empty()) return fail(fmt::format("未知的資料表定義：{}", name));
    batch += create_statement(def);
  }
  // Reached only when every name was found, so an unknown name creates nothing.
  return conn.exec_script(batch);
}

}  // namespace veko::db
