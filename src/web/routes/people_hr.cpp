// The organisation screen's writes: departments, positions and assignments.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "clock/datetime.h"
#include "db/open.h"
#include "people/assignment.h"
#include "people/person_form.h"
#include "web/routes/people_internal.h"

namespace veko::web::people_routes {
namespace {

using people::form_text;
using people::whole_number;

// Tells a key that was not sent from one sent empty. The save functions leave a field alone in the
// first case and clear it in the second.
bool has(const QueryMap& q, std::string_view key) {
  return q.find(key) != q.end();
}

// Missing or empty: a new record; otherwise a whole number.
Result<std::optional<std::int64_t>> record_id(const QueryMap& q) {
  std::string v = form_text(q, "id");
  if (v.empty()) return std::optional<std::int64_t>{};
  auto n = whole_number(v);
  if (!n) return fail("編號無效");
  return std::optional<std::int64_t>(*n);
}

// Missing, unreadable, zero and negative values all come out as no parent, which puts the
// department at the top level.
std::optional<std::int64_t> parent_of(const QueryMap& q) {
  auto n = whole_number(form_text(q, "parent_id"));
  if (n && *n > 0) return n;
  return std::nullopt;
}

ApiResponse answer(const Result<std::string>& r) {
  if (!r) return refusal(r.error().message);
  return ok_json(json_message(true, *r));
}

// True for a user whose employment_status is anything but 'inactive', so someone in
// 'leave_pending' still passes. A NULL status fails, because the SQL comparison then yields NULL.
Result<bool> working_person(db::Connection& conn, std::int64_t user_no) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1 AND employment_status<>'inactive')",
      user_no);
}

// Inserts or updates the base row first, then sets parent, manager and approvers on it by id, so
// both cases share the later steps. Those three are touched only when their key was sent. All
// writes sit in one transaction, and any refusal returns before the commit.
Result<std::string> save_department(db::Connection& conn, const QueryMap& q) {
  VEKO_TRY_ASSIGN(auto id, record_id(q));
  // Only an explicit "0" switches the record off; a request without the key saves it as active.
  const bool active = form_text(q, "active") != "0";
  const bool parent_given = has(q, "parent_id");
  const auto parent = parent_of(q);
  const std::string code = form_text(q, "code"), name = form_text(q, "name");
  // A new department's parent is checked too: it must exist.
  if (parent_given) VEKO_TRY(people::check_department_parent(conn, id, parent));
  if (name.empty()) return fail("部門名稱必填");
  // The limits are in characters, not bytes: 80 Chinese characters are about 240 bytes and still
  // fit.
  if (people::utf8_length(name) > 80 || people::utf8_length(code) > 30)
    return fail("部門名稱最多 80 字，代碼最多 30 字");
  // Immediate takes SQLite's write lock at the start, so no other writer can add the same code
  // between the check below and the insert.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // An empty code skips the check, so many departments may go without one. Other codes are
  // compared without regard to ASCII case: hr01 clashes with HR01.
  if (!code.empty()) {
    VEKO_TRY_ASSIGN(
        bool used,
        conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM hr_departments WHERE code=?1 COLLATE "
                               "NOCASE AND id IS NOT ?2)",
                               code, id));
    if (used) return fail("部門代碼已存在，請使用不同代碼");
  }
  std::int64_t dept = 0;
  if (id) {
    VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE hr_departments SET code=?1,name=?2,active=?3,"
                                              "updated_at=datetime('now','+8 hours') WHERE id=?4",
                                              code, name, active, *id));
    // SQLite counts the rows an UPDATE matches, even when the values stay the same, so 0 means
    // that the id does not exist.
    if (changed == 0) return fail("找不到這個部門，請重新整理");
    dept = *id;
  } else {
    // The new department goes after the highest sort_order: with a highest of 7 it gets 8. If the
    // table is empty, or nothing has been ordered and all are 0, it gets 0 and the name decides
    // its place in the list.
    VEKO_TRY(
        conn.execute("INSERT INTO hr_departments(code,name,active,updated_at,sort_order) "
                     "VALUES(?1,?2,?3,datetime('now','+8 hours'),(SELECT CASE WHEN "
                     "MAX(sort_order)>0 THEN MAX(sort_order)+1 ELSE 0 END FROM hr_departments))",
                     code, name, active));
    // Must be read before the approver inserts further down, since those change the connection's
    // last row id.
    dept = conn.last_insert_rowid();
  }
  if (parent_given)
    VEKO_TRY(conn.execute("UPDATE hr_departments SET parent_id=?1 WHERE id=?2", parent, dept));
  if (has(q, "manager_user_no")) {
    auto m = whole_number(form_text(q, "manager_user_no"));
    // Zero or unreadable text clears the manager. Other numbers, negative ones too, go on to the
    // check below.
    std::optional<std::int64_t> manager = m && *m != 0 ? m : std::nullopt;
    VEKO_TRY_ASSIGN(auto stored,
                    conn.query_value<std::optional<std::int64_t>>(
                        "SELECT manager_user_no FROM hr_departments WHERE id=?1", dept));
    // Only a change of manager is checked. A department whose manager has since become inactive
    // can therefore still be renamed or moved without choosing a new one.
    if (manager && manager != stored) {
      VEKO_TRY_ASSIGN(bool ok, working_person(conn, *manager));
      if (!ok) return fail("部門主管必須是在職人員");
    }
    VEKO_TRY(
        conn.execute("UPDATE hr_departments SET manager_user_no=?1 WHERE id=?2", manager, dept));
  }
  if (has(q, "approvers")) {
    // The set drops repeats, which would otherwise insert the same pair twice: "7, 12,x,7" leaves
    // 7 and 12.
    std::set<std::int64_t> approvers;
    const std::string list = q.find("approvers")->second;
    std::size_t at = 0;
    // The <= lets the loop take the piece after the last comma, even an empty one; substr accepts
    // a start equal to the size. An empty list gives one empty piece and then stops.
    while (at <= list.size()) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      if (auto n = whole_number(people::trim_text(std::string_view(list).substr(at, comma - at))))
        approvers.insert(*n);
      at = comma + 1;
    }
    // The sent list replaces the stored one, so an empty list removes all approvers. If a person
    // below is refused, the function returns before the commit and this delete is not kept.
    VEKO_TRY(conn.execute("DELETE FROM hr_department_approvers WHERE department_id=?1", dept));
    for (std::int64_t user_no : approvers) {
      // Unlike the manager, approvers are checked on each save, including those who were already
      // stored.
      VEKO_TRY_ASSIGN(bool ok, working_person(conn, user_no));
      if (!ok) return fail("共同審核人必須是在職人員");
      VEKO_TRY(
          conn.execute("INSERT INTO hr_department_approvers(department_id,user_no) VALUES(?1,?2)",
                       dept, user_no));
    }
  }
  VEKO_TRY(tx.commit());
  return std::string("部門已儲存");
}

// Refuses while child departments or assigned people still point at the row, then removes the
// approver links and the row itself.
Result<std::string> delete_department(db::Connection& conn, const QueryMap& q) {
  VEKO_TRY_ASSIGN(auto id, record_id(q));
  // A request without an id goes on as 0 and ends in the not-found answer unless a row matches.
  const std::int64_t dept = id.value_or(0);
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Both counts run under the write lock, so no one can be assigned to the department between the
  // count and the delete.
  VEKO_TRY_ASSIGN(auto members,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM hr_person_assignments WHERE department_id=?1", dept));
  VEKO_TRY_ASSIGN(auto children,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM hr_departments WHERE parent_id=?1", dept));
  // Children are reported before members, so a department that has both shows this message first.
  if (children > 0) return fail("底下還有下層，請先移走或刪除下層");
  if (members > 0) return fail(fmt::format("還有 {} 位成員，請先移出成員（或改用停用）", members));
  VEKO_TRY(conn.execute("DELETE FROM hr_department_approvers WHERE department_id=?1", dept));
  VEKO_TRY_ASSIGN(int removed, conn.execute("DELETE FROM hr_departments WHERE id=?1", dept));
  if (removed == 0) return fail("找不到這個部門，請重新整理");
  VEKO_TRY(tx.commit());
  return std::string("已刪除");
}

// Sets the new parent and, when an order is sent, renumbers the departments listed in it. Parent
// and numbering are committed together.
Result<std::string> move_department(db::Connection& conn, const QueryMap& q) {
  const auto parent = parent_of(q);
  VEKO_TRY_ASSIGN(auto id, record_id(q));
  const std::int64_t dept = id.value_or(0);
  // Runs before anything is written; an error from it ends the move.
  VEKO_TRY(people::check_department_parent(conn, dept, parent));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(int changed,
                  conn.execute("UPDATE hr_departments SET parent_id=?1 WHERE id=?2", parent, dept));
  if (changed == 0) return fail("找不到這個部門，請重新整理");
  // The order field holds department ids here, although its reader is named for user numbers. If
  // it cannot be read, the list counts as empty: the parent still changes and the sort numbers
  // stay.
  auto order = user_no_list(form_text(q, "order"));
  std::int64_t seq = 0;
  // Numbering starts at 1, so an order of 5,3,9 gives department 5 the number 1, department 3 the
  // number 2 and department 9 the number 3. Departments that are not listed keep their numbers.
  for (std::int64_t d : order.value_or(std::vector<std::int64_t>{}))
    VEKO_TRY(conn.execute("UPDATE hr_departments SET sort_order=?1 WHERE id=?2", ++seq, d));
  VEKO_TRY(tx.commit());
  return std::string("已移動");
}

// Follows the pattern of save_department, but here it is the name that must be unique, and
// inactive positions count as well.
Result<std::string> save_position(db::Connection& conn, const QueryMap& q) {
  VEKO_TRY_ASSIGN(auto id, record_id(q));
  const bool active = form_text(q, "active") != "0";
  const std::string name = form_text(q, "name");
  if (name.empty()) return fail("職務名稱必填");
  if (people::utf8_length(name) > 80) return fail("職務名稱最多 80 字");
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // id IS NOT ?2 leaves out the position being edited, so it can keep its own name. SQLite's IS
  // NOT also compares with NULL, where <> would match nothing; with a null id, as for a new
  // position, every row is searched.
  VEKO_TRY_ASSIGN(bool used,
                  conn.query_value<bool>(
                      "SELECT EXISTS(SELECT 1 FROM hr_positions WHERE name=?1 COLLATE NOCASE "
                      "AND id IS NOT ?2)",
                      name, id));
  if (used) return fail("職務名稱已存在，請使用不同名稱");
  if (id) {
    VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE hr_positions SET name=?1,active=?2,"
                                              "updated_at=datetime('now','+8 hours') WHERE id=?3",
                                              name, active, *id));
    if (changed == 0) return fail("找不到這個職務，請重新整理");
  } else {
    VEKO_TRY(conn.execute("INSERT INTO hr_positions(name,active) VALUES(?1,?2)", name, active));
  }
  VEKO_TRY(tx.commit());
  return std::string("職務已儲存");
}

Result<std::string> delete_position(db::Connection& conn, const QueryMap& q) {
  VEKO_TRY_ASSIGN(auto id, record_id(q));
  const std::int64_t pos = id.value_or(0);
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Counted under the write lock, so an assignment cannot start using the position before the
  // delete. Inactive people count too, because the query does not look at employment status.
  VEKO_TRY_ASSIGN(auto used,
                  conn.query_value<std::int64_t>(
                      "SELECT COUNT(*) FROM hr_person_assignments WHERE position_id=?1", pos));
  if (used > 0) return fail(fmt::format("還有 {} 位使用這個職務，請先改掉（或改用停用）", used));
  VEKO_TRY_ASSIGN(int removed, conn.execute("DELETE FROM hr_positions WHERE id=?1", pos));
  if (removed == 0) return fail("找不到這個職務，請重新整理");
  VEKO_TRY(tx.commit());
  return std::string("已刪除");
}

// Unlike the other saves it opens no transaction, while batch_assignment calls the same
// people::save_hr_assignment inside one. That function has to work both ways.
Result<std::string> save_assignment(db::Connection& conn, const QueryMap& q,
                                    std::string_view actor) {
  auto user_no = whole_number(form_text(q, "user_no"));
  if (!user_no) return fail("請選擇人員");
  std::optional<std::int64_t> ids[2];
  const char* keys[] = {"department_id", "position_id"};
  for (int i = 0; i < 2; ++i) {
    std::string v = form_text(q, keys[i]);
    // A blank field stays unset and is passed on as no department or no position; text that is not
    // a number is refused. The batch form differs: there a bad value clears the field.
    if (v.empty()) continue;
    auto n = whole_number(v);
    if (!n) return fail("編號無效");
    ids[i] = *n;
  }
  VEKO_TRY(people::save_hr_assignment(conn, *user_no, ids[0], ids[1],
                                      form_text(q, "effective_from"), actor));
  return std::string("任職資料已儲存，異動已記錄");
}

// Gives many people the same department, position or both, and skips those who already have them.
// Everything runs in one transaction, so an error for one person returns before the commit and
// none of the changes are kept.
Result<std::string> batch_assignment(db::Connection& conn, const QueryMap& q,
                                     std::string_view actor) {
  std::vector<std::int64_t> people_list;
  {
    const std::string list = form_text(q, "user_nos");
    std::size_t at = 0;
    while (at <= list.size()) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      auto n = whole_number(people::trim_text(std::string_view(list).substr(at, comma - at)));
      // Pieces that are not numbers, or that do not fit an unsigned 32-bit user number, are
      // dropped without a message. Repeats stay in the list.
      if (n && *n >= 0 && *n <= 4294967295LL) people_list.push_back(*n);
      at = comma + 1;
    }
  }
  if (people_list.empty()) return fail("請先選擇人員");
  // The key missing keeps the value; a positive number sets it; anything else clears it.
  auto pick = [&](std::string_view key) -> std::optional<std::optional<std::int64_t>> {
    // The outer optional says whether to change the field, the inner one what to write. Sending
    // department_id=5 sets 5, department_id=0 clears, and leaving the key out keeps each person's
    // own value.
    if (!has(q, key)) return std::nullopt;
    auto n = whole_number(form_text(q, key));
    return n && *n > 0 ? std::optional<std::int64_t>(*n) : std::optional<std::int64_t>{};
  };
  const auto dept = pick("department_id"), pos = pick("position_id");
  const std::string today = today_text();
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  std::size_t changed = 0;
  for (std::int64_t user_no : people_list) {
    std::optional<std::int64_t> cur_dept, cur_pos;
    {
      // The values are read again on each turn, so a user number listed twice is compared with
      // what its first turn left. The enclosing block ends the statement before the save below
      // uses the same connection.
      VEKO_TRY_ASSIGN(auto st,
                      conn.prepare("SELECT a.department_id,a.position_id FROM "
                                   "hr_person_assignments a JOIN person_identity p ON "
                                   "p.id=a.person_id WHERE p.user_no=?1 AND p.retired_at IS NULL"));
      st.bind_all(user_no);
      VEKO_TRY_ASSIGN(bool row, st.step());
      // With no row for the user number, both values stay empty.
      if (row) {
        cur_dept = st.opt_int64(0);
        cur_pos = st.opt_int64(1);
      }
    }
    // For someone in department 3 and position 7, a request with only department_id=5 gives 5 and
    // 7.
    auto new_dept = dept ? *dept : cur_dept;
    auto new_pos = pos ? *pos : cur_pos;
    // Unchanged people cause no save and are left out of the number in the answer.
    if (new_dept == cur_dept && new_pos == cur_pos) continue;
    VEKO_TRY(people::save_hr_assignment(conn, user_no, new_dept, new_pos, today, actor));
    ++changed;
  }
  VEKO_TRY(tx.commit());
  return fmt::format("已更新 {} 位", changed);
}

}  // namespace

RouteAnswer hr_write(const ApiRequest& r) {
  using Handler = Result<std::string> (*)(db::Connection&, const QueryMap&);
  // These handlers share one signature. The two assignment routes also need the user name of the
  // session, so they are kept out of the table and called by hand below.
  static const std::pair<std::string_view, Handler> plain[] = {
      {"/api/hr/department/save", save_department},
      {"/api/hr/department/delete", delete_department},
      {"/api/hr/department/move", move_department},
      {"/api/hr/position/save", save_position},
      {"/api/hr/position/delete", delete_position}};
  const bool assignment =
      r.path == "/api/hr/assignment/save" || r.path == "/api/hr/assignment/batch";
  Handler handler = nullptr;
  for (const auto& [path, h] : plain)
    if (r.path == path) handler = h;
  // The path is settled before the permission, so a request for some other route gets std::nullopt
  // and not a forbidden answer.
  if (!handler && !assignment) return std::nullopt;
  if (!holds(r.session, "people")) return json_forbidden("需要管理者權限");
  // Writes take their fields from the request body, while hr_organization reads its own from the
  // query string.
  const auto q = parse_query(r.body);
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  if (handler) return answer(handler(*conn, q));
  if (r.path == "/api/hr/assignment/save")
    return answer(save_assignment(*conn, q, r.session.username));
  return answer(batch_assignment(*conn, q, r.session.username));
}

}  // namespace veko::web::people_routes

namespace veko::web::people_routes {
namespace {

std::string quoted(std::string_view s) {
  return fmt::format("\"{}\"", json_escape(s));
}
// Keeps NULL apart from 0 in the JSON. The members list below uses 0 for no department instead, so
// the two lists mark it differently.
std::string opt_id(const db::Statement& r, int col) {
  return r.is_null(col) ? std::string("null") : std::to_string(r.int64(col));
}

// Runs one query per list and builds the JSON text by hand. Departments, positions and members
// come in full; people follows the search and comes 100 to a page; history holds the latest 100
// changes.
Result<std::string> organization(db::Connection& conn, const QueryMap& q) {
  std::string departments, positions, members, people, history;
  auto add = [](std::string& list, const std::string& item) {
    if (!list.empty()) list += ',';
    list += item;
  };
  {
    // GROUP_CONCAT gives the approvers as text such as 7,12, which goes unquoted between brackets
    // and so becomes a JSON number array. COALESCE turns no approvers into an empty array.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT id,code,name,active,parent_id,manager_user_no,COALESCE((SELECT "
            "GROUP_CONCAT(a.user_no) FROM hr_department_approvers a WHERE "
            "a.department_id=hr_departments.id),''),sort_order FROM hr_departments ORDER BY "
            "active DESC,sort_order,name COLLATE NOCASE"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      add(departments,
          fmt::format(
              R"({{"id":{},"code":{},"name":{},"active":{},"parent_id":{},"manager_user_no":{},"approvers":[{}],"sort_order":{}}})",
              r.int64(0), quoted(r.text(1)), quoted(r.text(2)), r.int64(3) != 0, opt_id(r, 4),
              opt_id(r, 5), r.text(6), r.int64(7)));
    }));
  }
  {
    VEKO_TRY_ASSIGN(
        auto st, conn.prepare("SELECT id,name,active FROM hr_positions ORDER BY active DESC,name "
                              "COLLATE NOCASE"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      add(positions, fmt::format(R"({{"id":{},"name":{},"active":{}}})", r.int64(0),
                                 quoted(r.text(1)), r.int64(2) != 0));
    }));
  }
  {
    // The LEFT JOIN keeps people without an assignment, with 0 for both ids. Users waiting in
    // pending_user_deletes are left out.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT u.user_no,COALESCE(u.name,''),COALESCE(u.emp_id,''),"
            "COALESCE(a.department_id,0),COALESCE(a.position_id,0),u.employment_status "
            "FROM users u JOIN person_identity p ON p.user_no=u.user_no AND p.retired_at IS "
            "NULL LEFT JOIN hr_person_assignments a ON a.person_id=p.id WHERE u.user_no NOT "
            "IN (SELECT user_no FROM pending_user_deletes) ORDER BY u.user_no"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      add(members,
          fmt::format(
              R"({{"user_no":{},"name":{},"emp_id":{},"department_id":{},"position_id":{},"employment_status":{}}})",
              r.int64(0), quoted(r.text(1)), quoted(r.text(2)), r.int64(3), r.int64(4),
              quoted(r.text(5))));
    }));
  }
  const std::string search = people::form_text(q, "q");
  // Shared by the count and the page query, so total and rows follow the same conditions; both
  // must bind the search text as ?1. instr looks for plain text, so % and _ have no special
  // meaning as they would in LIKE. A search for 12 finds user numbers 12, 112 and 1205.
  constexpr const char* kMatch =
      "FROM users u JOIN person_identity p ON p.user_no=u.user_no AND p.retired_at IS NULL LEFT "
      "JOIN "
      "hr_person_assignments a ON a.person_id=p.id LEFT JOIN hr_departments d ON "
      "d.id=a.department_id LEFT "
      "JOIN hr_positions ps ON ps.id=a.position_id WHERE (?1='' OR instr(CAST(u.user_no AS "
      "TEXT),?1)>0 OR "
      "instr(lower(COALESCE(u.emp_id,'')),lower(?1))>0 OR "
      "instr(lower(COALESCE(u.name,'')),lower(?1))>0)";
  VEKO_TRY_ASSIGN(auto total, conn.query_value<std::int64_t>(
                                  fmt::format("SELECT COUNT(*) {}", kMatch), search));
  // Rounds up: 100 people make one page and 101 make two. No match still gives one page, which
  // keeps the clamp below valid, as its upper bound may not be less than 1.
  const std::int64_t pages = std::max<std::int64_t>(1, (total + 99) / 100);
  auto asked = whole_number(people::form_text(q, "page"));
  // A page past the end becomes the last one, and zero or less becomes the first.
  const std::int64_t page = std::clamp<std::int64_t>(asked.value_or(1), 1, pages);
  {
    // user_no as the last sort key fixes the order of people with equal names, so nobody repeats
    // or goes missing between pages of unchanged data.
    VEKO_TRY_ASSIGN(
        auto st, conn.prepare(fmt::format(
                     "SELECT p.id,u.user_no,COALESCE(u.emp_id,''),COALESCE(u.name,''),"
                     "u.employment_status,a.department_id,COALESCE(d.name,''),a.position_id,"
                     "COALESCE(ps.name,''),COALESCE(a.effective_from,'') {} ORDER BY CASE "
                     "u.employment_status WHEN 'active' THEN 0 WHEN 'leave_pending' THEN 1 ELSE 2 "
                     "END,u.name COLLATE NOCASE,u.user_no LIMIT 100 OFFSET ?2",
                     kMatch)));
    // Page 3 skips the first 200 rows.
    st.bind_all(search, (page - 1) * 100);
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      add(people,
          fmt::format(
              R"({{"person_id":{},"user_no":{},"emp_id":{},"name":{},"employment_status":{},"department_id":{},"department":{},"position_id":{},"position":{},"effective_from":{}}})",
              r.int64(0), r.int64(1), quoted(r.text(2)), quoted(r.text(3)), quoted(r.text(4)),
              opt_id(r, 5), quoted(r.text(6)), opt_id(r, 7), quoted(r.text(8)), quoted(r.text(9))));
    }));
  }
  {
    // Department and position come from the history row itself, without a join to the current
    // tables. Only the person's name is looked up, and it is blank when the user no longer exists.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare("SELECT h.user_no,COALESCE((SELECT u.name FROM users u WHERE "
                     "u.user_no=h.user_no),''),h.old_department,h.old_position,h.department,"
                     "h.position,h.effective_from,h.changed_by,h.changed_at FROM "
                     "hr_assignment_history h ORDER BY h.id DESC LIMIT 100"));
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      add(history,
          fmt::format(
              R"({{"user_no":{},"name":{},"old_department":{},"old_position":{},"department":{},"position":{},"effective_from":{},"changed_by":{},"changed_at":{}}})",
              r.int64(0), quoted(r.text(1)), quoted(r.text(2)), quoted(r.text(3)),
              quoted(r.text(4)), quoted(r.text(5)), quoted(r.text(6)), quoted(r.text(7)),
              quoted(r.text(8))));
    }));
  }
  return fmt::format(
      R"({{"ok":true,"departments":[{}],"positions":[{}],"members":[{}],"people":[{}],"people_total":{},"people_page":{},"people_pages":{},"history":[{}]}})",
      departments, positions, members, people, total, page, pages, history);
}

}  // namespace

RouteAnswer hr_organization(const ApiRequest& r) {
  if (r.method != "GET" || r.path != "/api/hr/organization") return std::nullopt;
  if (!holds(r.session, "people")) return json_forbidden("需要管理者權限");
  // Uses the connection that comes with the request, whereas hr_write opens one of its own.
  auto body = organization(r.connection, parse_query(r.query));
  if (!body) return db_error_response(body);
  return ok_json(*body);
}

}  // namespace veko::web::people_routes
