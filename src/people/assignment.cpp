/*
 * Changes a person's department and position, and checks where a department may hang in the tree.
 * A save validates the new values, reads the current assignment, refuses a change that alters
 * nothing, then writes a history row and the current row together. Both writes share one
 * transaction, the caller's or one opened here, so neither can be stored without the other. The
 * parent check only reads, walking upwards from the proposed parent.
 */
#include "people/assignment.h"

#include "db/people.h"
#include "people/person_form.h"

namespace veko::people {
namespace {

// No id gives an empty name, which is how the history row shows "not set". Table names other than
// hr_departments read hr_positions.
Result<std::string> name_of(db::Connection& conn, std::string_view table,
                            std::optional<std::int64_t> id) {
  if (!id) return std::string();
  const char* sql = table == "hr_departments" ? "SELECT name FROM hr_departments WHERE id=?1"
                                              : "SELECT name FROM hr_positions WHERE id=?1";
  return conn.query_value<std::string>(sql, *id);
}

// Expects an open transaction and never commits; save_hr_assignment sees to both.
Result<void> write_assignment(db::Connection& conn, std::int64_t user_no,
                              std::optional<std::int64_t> dept, std::optional<std::int64_t> pos,
                              std::string_view from, std::string_view actor) {
  if (!check_iso_date(from)) return fail("生效日期格式無效");
  // Checks the submitted value even when it is unchanged, so a person in a department that has
  // since become inactive can't change position alone while keeping that department.
  if (dept) {
    VEKO_TRY_ASSIGN(auto ok, conn.query_optional<bool>(
                                 "SELECT active<>0 FROM hr_departments WHERE id=?1", *dept));
    // `!ok` means there is no such row, `!*ok` that the row is inactive.
    if (!ok || !*ok) return fail("請選擇有效部門");
  }
  if (pos) {
    VEKO_TRY_ASSIGN(
        auto ok, conn.query_optional<bool>("SELECT active<>0 FROM hr_positions WHERE id=?1", *pos));
    if (!ok || !*ok) return fail("請選擇有效職務");
  }
  auto person = db::active_person_id(conn, user_no);
  if (!person) {
    if (person.error().has_code("not_found")) return fail("找不到這位人員，請重新整理");
    return fail(person.error());
  }
  bool has_current = false;
  std::optional<std::int64_t> old_dept, old_pos;
  std::string old_from;
  {
    // The old values are read before the upsert overwrites them, and the inner scope ends the
    // statement before the writes start.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT department_id,position_id,effective_from FROM "
                                          "hr_person_assignments WHERE person_id=?1"));
    st.bind_all(*person);
    VEKO_TRY_ASSIGN(has_current, st.step());
    if (has_current) {
      old_dept = st.opt_int64(0);
      old_pos = st.opt_int64(1);
      old_from = st.text(2);
    }
  }
  // The date counts as a change: the same department and position from another day is accepted and
  // gets its own history row.
  if (has_current && old_dept == dept && old_pos == pos && old_from == from)
    return fail("部門與職務沒有變更");
  // Clearing both fields is accepted only when there is something to clear: going from department
  // 3 to nothing passes, from nothing to nothing is refused.
  if (!dept && !pos && (!has_current || (!old_dept && !old_pos)))
    return fail("請至少設定部門或職務");
  // The history row stores names beside ids, so renaming a department later leaves past entries as
  // they read at the time.
  VEKO_TRY_ASSIGN(auto old_dept_name, name_of(conn, "hr_departments", old_dept));
  VEKO_TRY_ASSIGN(auto old_pos_name, name_of(conn, "hr_positions", old_pos));
  VEKO_TRY_ASSIGN(auto dept_name, name_of(conn, "hr_departments", dept));
  VEKO_TRY_ASSIGN(auto pos_name, name_of(conn, "hr_positions", pos));
  VEKO_TRY(conn.execute(
      "INSERT INTO hr_assignment_history(person_id,user_no,old_department_id,old_position_id,"
      "new_department_id,new_position_id,old_department,old_position,department,position,"
      "effective_from,changed_by) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
      *person, user_no, old_dept, old_pos, dept, pos, old_dept_name, old_pos_name, dept_name,
      pos_name, from, actor));
  // Keeps one current row per person: the first save inserts it, later ones overwrite it.
  VEKO_TRY(conn.execute(
      "INSERT INTO hr_person_assignments(person_id,department_id,position_id,effective_from,"
      "updated_at) VALUES(?1,?2,?3,?4,datetime('now','+8 hours')) ON CONFLICT(person_id) DO "
      "UPDATE SET department_id=?2,position_id=?3,effective_from=?4,"
      "updated_at=datetime('now','+8 hours')",
      *person, dept, pos, from));
  return {};
}

}  // namespace

Result<void> save_hr_assignment(db::Connection& conn, std::int64_t user_no,
                                std::optional<std::int64_t> department_id,
                                std::optional<std::int64_t> position_id,
                                std::string_view effective_from, std::string_view actor) {
  // SQLite can't nest BEGIN, so an open transaction is joined and its owner decides on the commit.
  if (!conn.is_autocommit())
    return write_assignment(conn, user_no, department_id, position_id, effective_from, actor);
  // Immediate takes the write lock before the old values are read, so no other connection can
  // change them before the history row is written.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(write_assignment(conn, user_no, department_id, position_id, effective_from, actor));
  return tx.commit();
}

}  // namespace veko::people

namespace veko::people {

// Walks from the proposed parent to the top and fails if it meets the department itself. With 7
// under 3 and 9 under 7, moving 3 under 9 visits 9, 7, 3 and is refused. Without a department_id
// there is nothing to meet, so only existence and depth are checked.
Result<void> check_department_parent(db::Connection& conn,
                                     std::optional<std::int64_t> department_id,
                                     std::optional<std::int64_t> parent_id) {
  if (!parent_id) return {};
  VEKO_TRY_ASSIGN(bool exists,
                  conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM hr_departments WHERE id=?1)",
                                         *parent_id));
  if (!exists) return fail("上層部門不存在，請重新整理");
  std::optional<std::int64_t> current = parent_id;
  // The bound ends the walk even if stored parents already form a loop. It allows 101 departments
  // counting the proposed parent; a chain of 102 is refused as too deep.
  for (int visited = 0; visited < 101; ++visited) {
    if (department_id && *current == *department_id)
      return fail("上層部門不能是自己或自己的下層部門");
    VEKO_TRY_ASSIGN(auto up, conn.query_optional<std::optional<std::int64_t>>(
                                 "SELECT parent_id FROM hr_departments WHERE id=?1", *current));
    // The outer optional is the row, the inner one its parent_id; either being empty ends the
    // chain.
    if (!up || !*up) return {};
    current = **up;
  }
  return fail("部門層級過深");
}

}  // namespace veko::people
