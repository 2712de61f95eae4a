/*
 * Writes one import line into the person tables: users, the legacy profile, employment with its
 * history, and the department and position assignment. The users row is inserted or updated first,
 * since the later steps look it up by user_no. Absent cells keep the stored values, except that
 * fill=clear empties the blank cells of a stored person. Employment and assignment are compared
 * with what is stored and written only on a change. A failing step returns at once and leaves the
 * earlier writes in place, so the caller's rollback has to undo them.
 */
#include <fmt/format.h>

#include "db/people.h"
#include "people/assignment.h"
#include "people_import/apply_internal.h"

namespace veko::people_import::apply_detail {
namespace {

// An SQL expression, not a value: it has to be formatted into the statement, because a bound
// parameter would be stored as this literal text. SQLite's now is UTC, so the result is UTC+8
// whatever the machine's time zone.
constexpr const char* kNow = "datetime('now','+8 hours')";

// An empty emp_id or alias and a null card, pin or department keep what is stored, while the name
// is always overwritten. Parameter 5 decides both card columns, so card_tag and card_display
// change together or not at all.
Result<void> update_stored(db::Connection& conn, const PeopleImportRow& r, std::uint32_t no) {
  VEKO_TRY(conn.execute(
      fmt::format("UPDATE users SET name=?2,emp_id=CASE WHEN ?3<>'' THEN ?3 ELSE emp_id END,"
                  "alias=CASE WHEN ?4<>'' THEN ?4 ELSE alias END,card_tag=COALESCE(?5,card_tag),"
                  "card_display=CASE WHEN ?5 IS NULL THEN card_display ELSE ?6 END,pin=COALESCE(?7,pin),"
                  "dept1=COALESCE(?8,dept1),dept2=COALESCE(?9,dept2),updated_at={} WHERE user_no=?1",
                  kNow),
      no, r.name, r.emp_id, r.alias, r.card_tag, r.card_display, r.pin, r.department1, r.department2));
  return {};
}

// Blank cells of a stored person's line under "fill=clear", in a fixed order.
Result<void> clear_blank_fields(db::Connection& conn, const PeopleImportRow& r, std::uint32_t no) {
  // Each pair is a blank_fields key and the SQL that empties it. Both are constants, so no text
  // from the file gets into the statement.
  static const std::pair<const char*, const char*> user_clauses[] = {
      {"emp_id", "emp_id=''"},
      {"alias", "alias=''"},
      {"card", "card_tag=0,card_display=''"},
      {"pin", "pin=0"},
      {"employment_start", "employment_start=NULL"},
      {"employment_end", "employment_end=NULL"},
      {"lift", "lift_floors=''"},
  };
  for (const auto& [key, clause] : user_clauses)
    if (r.blank_fields.contains(key))
      VEKO_TRY(conn.execute(fmt::format("UPDATE users SET {},updated_at={} WHERE user_no=?1", clause, kNow), no));
  // Each name serves as blank_fields key and as column name, so the two must stay the same. For a
  // person without a profile row the update matches nothing.
  for (const char* column : {"gender", "birthday", "national_id", "phone", "email", "address", "car_no", "phone2"})
    if (r.blank_fields.contains(column))
      VEKO_TRY(conn.execute(fmt::format("UPDATE legacy_user_profiles SET {}=NULL WHERE user_no=?1", column), no));
  return {};
}

// A missing profile row is made; an existing one keeps what the file leaves out.
Result<void> upsert_profile(db::Connection& conn, const PeopleImportRow& r, std::uint32_t no) {
  // phone2 is not in the column list below, so it needs its own statement. If this one creates the
  // row, the second takes its conflict branch and leaves phone2 as set here.
  if (r.phone2)
    VEKO_TRY(conn.execute(fmt::format("INSERT INTO legacy_user_profiles(user_no,phone2,updated_at) VALUES(?1,?2,{0}) "
                                      "ON CONFLICT(user_no) DO UPDATE SET phone2=?2,updated_at={0}",
                                      kNow),
                          no, r.phone2));
  // Built once, on the first call. Parameter 1 is user_no and the loop numbers the rest from 2, so
  // the twenty columns end at 21. On conflict, COALESCE(excluded.phone,phone) takes the file's
  // phone, or the stored one when the file's is null.
  static const std::string sql = [] {
    const char* columns[] = {"gender",      "birthday",         "national_id",      "phone",
                             "email",       "address",          "car_no",           "department1",
                             "department2", "attendance_group", "time_zone",        "door_group",
                             "roveva_level", "roveva_mode",     "valid_from",       "valid_to",
                             "expiry_enabled", "department1_name", "department2_name", "attendance_group_name"};
    std::string names, values, sets;
    int i = 2;
    for (const char* c : columns) {
      names += fmt::format(",{}", c);
      values += fmt::format(",?{}", i++);
      sets += fmt::format("{0}=COALESCE(excluded.{0},{0}),", c);
    }
    return fmt::format("INSERT INTO legacy_user_profiles(user_no{},updated_at) VALUES(?1{},{}) "
                       "ON CONFLICT(user_no) DO UPDATE SET {}updated_at=excluded.updated_at",
                       names, values, kNow, sets);
  }();
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  // The values must follow the order of the columns array; a column added there needs its value at
  // the same place here.
  st.bind_all(no, r.gender, r.birthday, r.national_id, r.phone, r.email, r.address, r.car_no, r.department1,
              r.department2, r.attendance_group, r.time_zone, r.door_group, r.roveva_level, r.roveva_mode,
              r.valid_from, r.valid_to, r.expiry_enabled, r.department1_name, r.department2_name,
              r.attendance_group_name);
  return st.run();
}

// Parts the line leaves out are taken from the stored row: a line with only an end date keeps the
// stored status and start. If nothing differs, neither table is written, so repeating an import
// adds no second history row.
Result<void> write_employment(db::Connection& conn, const PeopleImportRow& r, std::uint32_t no) {
  if (!r.employment_status && !r.employment_start && !r.employment_end) return {};
  std::string old_status;
  std::optional<std::string> old_start, old_end;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT employment_status,employment_start,employment_end FROM users "
                                          "WHERE user_no=?1"));
    st.bind_all(no);
    VEKO_TRY_ASSIGN(const bool found, st.step());
    if (!found) return fail("找不到這位人員，請重新整理");
    old_status = st.text(0);
    old_start = st.opt_text(1);
    old_end = st.opt_text(2);
  }
  const std::string status = r.employment_status.value_or(old_status);
  const auto start = r.employment_start ? r.employment_start : old_start;
  const auto end = r.employment_end ? r.employment_end : old_end;
  if (status == old_status && start == old_start && end == old_end) return {};
  VEKO_TRY(conn.execute(
      "INSERT INTO employment_history(user_no,old_status,new_status,old_start,new_start,old_end,new_end,"
      "changed_by) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
      no, old_status, status, old_start, start, old_end, end, kImportActor));
  VEKO_TRY(conn.execute(fmt::format("UPDATE users SET employment_status=?2,employment_start=?3,employment_end=?4,"
                                    "updated_at={} WHERE user_no=?1",
                                    kNow),
                        no, status, start, end));
  return {};
}

// The table name is formatted in because SQLite cannot bind one, so callers must pass a fixed
// literal. NOCASE folds ASCII letters only, and when several active rows match, the lowest id
// wins.
Result<std::int64_t> active_id(db::Connection& conn, const char* table, const std::string& name, unsigned line,
                               const char* label) {
  VEKO_TRY_ASSIGN(auto id, conn.query_optional<std::int64_t>(
                               fmt::format("SELECT id FROM {} WHERE active=1 AND name=?1 COLLATE NOCASE "
                                           "ORDER BY id LIMIT 1",
                                           table),
                               name));
  if (!id) return fail(fmt::format("第 {} 列：{}「{}」不存在", line, label, name));
  return *id;
}

Result<void> write_assignment(db::Connection& conn, const PeopleImportRow& r, std::uint32_t no, bool clear,
                              const std::string& today) {
  const bool clear_dept = clear && r.blank_fields.contains("department");
  const bool clear_pos = clear && r.blank_fields.contains("position");
  if (!r.department && !r.position && !clear_dept && !clear_pos) return {};
  bool has_current = false;
  std::optional<std::int64_t> cur_dept, cur_pos;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.department_id,a.position_id FROM hr_person_assignments a "
                                          "JOIN person_identity p ON p.id=a.person_id "
                                          "WHERE p.user_no=?1 AND p.retired_at IS NULL"));
    st.bind_all(no);
    VEKO_TRY_ASSIGN(has_current, st.step());
    if (has_current) {
      cur_dept = st.opt_int64(0);
      cur_pos = st.opt_int64(1);
    }
  }
  // Starts from the stored pair, applies clearing, then the names in the file. With department 3
  // and position 8 stored, a line naming only the department with id 5 gives 5 and 8; a blank
  // department under clear gives null and 8.
  auto dept = clear_dept ? std::nullopt : cur_dept;
  auto pos = clear_pos ? std::nullopt : cur_pos;
  if (r.department) {
    VEKO_TRY_ASSIGN(dept, active_id(conn, "hr_departments", *r.department, r.line, "部門"));
  }
  if (r.position) {
    VEKO_TRY_ASSIGN(pos, active_id(conn, "hr_positions", *r.position, r.line, "職稱"));
  }
  // With a current assignment, two nulls are a real change that empties it; without one they mean
  // there is nothing to write.
  if (has_current ? (dept == cur_dept && pos == cur_pos) : (!dept && !pos)) return {};
  VEKO_TRY(db::create_person_identity(conn, no));
  return people::save_hr_assignment(conn, no, dept, pos, today, kImportActor);
}

}  // namespace

std::string json_text(std::string_view s) { return fmt::format("\"{}\"", db::escape_quoted_text(s)); }

Result<void> write_person_fields(db::Connection& conn, const PeopleImportRow& r, std::uint32_t no, bool is_new,
                                 FillMode fill, const std::string& today) {
  if (is_new) {
    // A new person has no stored values to fall back on, so an absent card, pin or department
    // becomes 0.
    VEKO_TRY(db::insert_user(conn, no, r.card_tag.value_or(0), r.card_display, r.emp_id, r.name, r.alias,
                             r.pin.value_or(0), static_cast<std::uint8_t>(r.department1.value_or(0)),
                             static_cast<std::uint8_t>(r.department2.value_or(0))));
  } else {
    VEKO_TRY(update_stored(conn, r, no));
    if (fill == FillMode::clear) VEKO_TRY(clear_blank_fields(conn, r, no));
  }
  if (has_legacy_profile(r)) VEKO_TRY(upsert_profile(conn, r, no));
  if (r.lift_floors)
    VEKO_TRY(conn.execute(fmt::format("UPDATE users SET lift_floors=?2,updated_at={} WHERE user_no=?1", kNow), no,
                          r.lift_floors));
  if (r.person_kind)
    VEKO_TRY(conn.execute(fmt::format("UPDATE users SET person_kind=?2,updated_at={} WHERE user_no=?1", kNow), no,
                          r.person_kind));
  VEKO_TRY(write_employment(conn, r, no));
  // write_person_access returns early for a stored person without a policy, so the mode of an
  // existing access row has to be zeroed here.
  if (r.employment_status == "inactive") VEKO_TRY(conn.execute("UPDATE user_roveva SET mode=0 WHERE user_no=?1", no));
  return write_assignment(conn, r, no, fill == FillMode::clear && !is_new, today);
}

}  // namespace veko::people_import::apply_detail
