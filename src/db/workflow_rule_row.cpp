/*
 * Turns SQLite rows into workflow structs and into the JSON lists for the editor. Each query is
 * paired with a row reader that takes columns by position, so a SELECT list and its reader must
 * change together. The readers check a column's storage type before taking its value, and one bad
 * row makes the whole list fail instead of coming back shortened.
 */
#include "db/workflow_rule_row.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/text_units.h"
#include "db/workflow_choice.h"

namespace veko::db {
namespace {

using nlohmann::json;

// A column of another storage type fails the read with its name.
Result<void> expect_type(const Statement& row, int col, int type, bool null_ok = false) {
  // Ask for the type before any value is read: SQLite may convert a column when it is fetched as
  // another type, and the reported type is then undefined.
  const int got = sqlite3_column_type(row.raw(), col);
  if (got == type || (null_ok && got == SQLITE_NULL)) return {};
  return fail(fmt::format("資料欄「{}」型別不符", sqlite3_column_name(row.raw(), col)), "type");
}

// NULL is refused as well, so queries wrap columns that may be NULL in COALESCE.
Result<std::string> text_at(const Statement& row, int col) {
  VEKO_TRY(expect_type(row, col, SQLITE_TEXT));
  return row.text(col);
}

Result<std::int64_t> int_at(const Statement& row, int col) {
  VEKO_TRY(expect_type(row, col, SQLITE_INTEGER));
  return row.int64(col);
}

// The one reader that lets NULL through, as an empty optional; text or a real number still fails.
Result<std::optional<std::int64_t>> opt_int_at(const Statement& row, int col) {
  VEKO_TRY(expect_type(row, col, SQLITE_INTEGER, true));
  return row.opt_int64(col);
}

// Every row of a prepared statement read with `reader`; the first failure ends the list.
template <class T, class F>
Result<std::vector<T>> read_all(Statement& st, F reader) {
  std::vector<T> out;
  // The callback returns a Result, so a failing reader stops the iteration and its error replaces
  // the rows gathered so far.
  VEKO_TRY(st.each_row([&](Statement& r) -> Result<void> {
    VEKO_TRY_ASSIGN(auto item, reader(r));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

template <class F>
Result<json> json_list(Connection& conn, std::string_view sql, F row_reader) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  VEKO_TRY_ASSIGN(auto items, read_all<json>(st, row_reader));
  // Parentheses matter here: with braces, nlohmann::json could wrap the list in a second array. An
  // empty list becomes [].
  return json(std::move(items));
}

}  // namespace

std::vector<std::int64_t> WorkflowRule::positions() const { return parse_id_list(position_ids); }

// Empty items are dropped, so " A,,B " gives "A" and "B", and empty text gives no codes, which the
// matching treats as any leave type.
std::vector<std::string> WorkflowRule::leave_type_codes() const {
  std::vector<std::string> codes;
  std::string_view rest = leave_types;
  while (true) {
    const auto comma = rest.find(',');
    if (auto code = trim_space(rest.substr(0, comma)); !code.empty()) codes.emplace_back(code);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return codes;
}

// Column positions follow the SELECT in enabled_workflow_rules, which differs from the one
// workflow_row reads: here column 2 is the department, there the request kind.
Result<WorkflowRule> workflow_rule_row(const Statement& r) {
  WorkflowRule w;
  VEKO_TRY_ASSIGN(w.id, int_at(r, 0));
  VEKO_TRY_ASSIGN(w.name, text_at(r, 1));
  VEKO_TRY_ASSIGN(w.department_id, opt_int_at(r, 2));
  VEKO_TRY_ASSIGN(w.position_ids, text_at(r, 3));
  VEKO_TRY_ASSIGN(w.leave_types, text_at(r, 4));
  VEKO_TRY_ASSIGN(w.sort_order, int_at(r, 5));
  return w;
}

// System workflows are left out because choose_workflow uses them only as its fallback. No order
// is requested; choose_workflow settles ties by itself.
Result<std::vector<WorkflowRule>> enabled_workflow_rules(Connection& conn, std::string_view kind) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,department_id,position_ids,leave_types,sort_order FROM "
                                        "approval_workflows WHERE request_kind=?1 AND enabled=1 AND is_system=0"));
  st.bind_all(kind);
  return read_all<WorkflowRule>(st, workflow_rule_row);
}

Result<WorkflowRow> workflow_row(const Statement& r) {
  WorkflowRow w;
  VEKO_TRY_ASSIGN(w.id, int_at(r, 0));
  VEKO_TRY_ASSIGN(w.name, text_at(r, 1));
  VEKO_TRY_ASSIGN(w.request_kind, text_at(r, 2));
  VEKO_TRY_ASSIGN(w.department_id, opt_int_at(r, 3));
  VEKO_TRY_ASSIGN(w.position_ids, text_at(r, 4));
  VEKO_TRY_ASSIGN(w.leave_types, text_at(r, 5));
  VEKO_TRY_ASSIGN(const auto enabled, int_at(r, 6));
  VEKO_TRY_ASSIGN(w.sort_order, int_at(r, 7));
  VEKO_TRY_ASSIGN(const auto system, int_at(r, 8));
  // The flags are stored as integers; any nonzero value counts as true.
  w.enabled = enabled != 0;
  w.is_system = system != 0;
  return w;
}

// is_system sorts first, and 0 comes before 1, so custom workflows precede the system ones.
Result<std::vector<WorkflowRow>> workflow_rows(Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,name,request_kind,department_id,position_ids,leave_types,enabled,"
                                        "sort_order,is_system FROM approval_workflows ORDER BY "
                                        "is_system,request_kind,sort_order,id"));
  return read_all<WorkflowRow>(st, workflow_row);
}

Result<json> department_list_row(const Statement& r) {
  VEKO_TRY_ASSIGN(const auto id, int_at(r, 0));
  VEKO_TRY_ASSIGN(const auto name, text_at(r, 1));
  VEKO_TRY_ASSIGN(const auto parent, opt_int_at(r, 2));
  VEKO_TRY_ASSIGN(const auto active, int_at(r, 3));
  VEKO_TRY_ASSIGN(const auto manager, text_at(r, 4));
  // A top-level department gets parent_id null, so the key is present in every object.
  return json{{"id", id},
              {"name", name},
              {"parent_id", parent ? json(*parent) : json(nullptr)},
              {"active", active != 0},
              {"manager", manager}};
}

Result<json> position_list_row(const Statement& r) {
  VEKO_TRY_ASSIGN(const auto id, int_at(r, 0));
  VEKO_TRY_ASSIGN(const auto name, text_at(r, 1));
  VEKO_TRY_ASSIGN(const auto active, int_at(r, 2));
  return json{{"id", id}, {"name", name}, {"active", active != 0}};
}

Result<json> account_list_row(const Statement& r) {
  VEKO_TRY_ASSIGN(const auto id, int_at(r, 0));
  VEKO_TRY_ASSIGN(const auto name, text_at(r, 1));
  return json{{"id", id}, {"name", name}};
}

Result<json> staff_person_row(const Statement& r) {
  VEKO_TRY_ASSIGN(const auto user_no, int_at(r, 0));
  VEKO_TRY_ASSIGN(const auto name, text_at(r, 1));
  VEKO_TRY_ASSIGN(const auto emp_id, text_at(r, 2));
  return json{{"user_no", user_no}, {"name", name}, {"emp_id", emp_id}};
}

// The LEFT JOIN keeps departments without a manager; COALESCE turns their missing name into '',
// because text_at would fail on NULL. Active departments come first, since active sorts
// descending.
Result<json> department_list(Connection& conn) {
  return json_list(conn,
                   "SELECT d.id,d.name,d.parent_id,d.active,COALESCE(u.name,'') FROM hr_departments d LEFT JOIN "
                   "users u ON u.user_no=d.manager_user_no ORDER BY d.active DESC,d.sort_order,d.name",
                   department_list_row);
}

Result<json> position_list(Connection& conn) {
  return json_list(conn, "SELECT id,name,active FROM hr_positions ORDER BY active DESC,name", position_list_row);
}

Result<json> account_list(Connection& conn) {
  // The smallest non-empty name among the account's people, else its username.
  return json_list(conn,
                   "SELECT a.id,COALESCE((SELECT MIN(u.name) FROM auth_account_people p JOIN users u ON "
                   "u.user_no=p.user_no WHERE p.account_id=a.id AND u.name<>''),a.username) AS shown FROM "
                   "auth_accounts a WHERE a.enabled=1 ORDER BY shown,a.id",
                   account_list_row);
}

Result<json> staff_people(Connection& conn) { return json_list(conn, kStaffPeopleSql, staff_person_row); }

}  // namespace veko::db
