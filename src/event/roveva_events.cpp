/*
 * Writes a decoded event to the database together with a snapshot of the person, department and
 * door as they are now, so later edits do not change old events. record_roveva_event resolves the
 * person, collects the snapshot and a possible deny reason, and then inserts the row. An allowed
 * card read also creates a punch and a link to it. The function opens no transaction, so the
 * caller must supply one if event, punch and link are to stand or fall together.
 */
#include "event/roveva_events.h"

#include <string>

#include "server/device_state.h"
#include "event/event_display.h"
#include "event/services.h"

namespace veko::event {
namespace {

struct PersonSnapshot {
  std::int64_t user_no = 0;
  std::string name, alias, emp_id, dept_name, title;
  std::int64_t dept_id = 0;
};

// The person an event names, 0 when none.
Result<std::int64_t> resolve_person(db::Connection& conn, const protocol::EventRecord& r) {
  // For these two codes the person is found by card; for the rest the event's own user number is
  // used.
  if (r.func_code == 0 || r.func_code == 3) {
    // 0 and 0xFFFFFFFF are not looked up as cards, so they cannot match a user row that happens to
    // hold such a value.
    if (r.card_tag < 1 || r.card_tag > 0xFFFFFFFEu) return 0;
    // If several users share a card, the lowest user number wins, which keeps the result the same
    // on each run.
    VEKO_TRY_ASSIGN(auto user, conn.query_optional<std::int64_t>(
                                   "SELECT user_no FROM users WHERE card_tag=?1 ORDER BY user_no LIMIT 1",
                                   static_cast<std::int64_t>(r.card_tag)));
    return user.value_or(0);
  }
  // Code 16 and the user numbers 0 and 65535 name nobody, so the event is stored without a person.
  if (r.func_code == 16 || r.user_addr == 0xFFFF || r.user_addr < 1) return 0;
  return r.user_addr;
}

Result<PersonSnapshot> person_snapshot(db::Connection& conn, std::int64_t user_no) {
  PersonSnapshot p;
  p.user_no = user_no;
  if (user_no < 1) return p;
  // The left joins keep the user's row when identity, department or position is missing, and
  // COALESCE turns the gaps into empty text or 0. Retired identities are skipped.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT COALESCE(u.name,''),COALESCE(u.alias,''),COALESCE(u.emp_id,''),"
                               "COALESCE(a.department_id,0),COALESCE(d.name,''),COALESCE(ps.name,'') "
                               "FROM users u "
                               "LEFT JOIN person_identity i ON i.user_no=u.user_no AND i.retired_at IS NULL "
                               "LEFT JOIN hr_person_assignments a ON a.person_id=i.id "
                               "LEFT JOIN hr_departments d ON d.id=a.department_id "
                               "LEFT JOIN hr_positions ps ON ps.id=a.position_id "
                               "WHERE u.user_no=?1"));
  st.bind(1, user_no);
  VEKO_TRY_ASSIGN(bool row, st.step());
  // A number with no user row keeps the number in the snapshot and leaves the texts empty.
  if (!row) return p;
  p.name = st.text(0);
  p.alias = st.text(1);
  p.emp_id = st.text(2);
  p.dept_id = st.int64(3);
  p.dept_name = st.text(4);
  p.title = st.text(5);
  return p;
}

// 'no_door' when an H-series controller refused a person who holds rights, but
// none to this door.
Result<std::optional<std::string>> deny_reason(db::Connection& conn, const protocol::EventRecord& r,
                                               std::optional<std::string_view> key, std::int64_t user_no) {
  // Without a controller key, a known person or code 3 there is nothing to explain, so the query
  // is skipped.
  if (!key || r.func_code != 3 || user_no < 1) return std::optional<std::string>{};
  // Looks for a right in a group other than the built-in 'all' that has no door on this
  // controller; a group row with door_bits 0 counts as no door. Inactive employees and rights with
  // mode 0 are ignored.
  VEKO_TRY_ASSIGN(bool no_door,
                  conn.query_value<bool>(
                      "SELECT EXISTS(SELECT 1 FROM configured_devices d WHERE d.device_key=?1 AND d.model='H') "
                      "AND EXISTS(SELECT 1 FROM user_roveva r JOIN users u ON u.user_no=r.user_no "
                      "JOIN roveva_groups g ON g.id=r.group_id "
                      "WHERE r.user_no=?2 AND r.mode<>0 AND COALESCE(u.employment_status,'active')<>'inactive' "
                      "AND g.builtin<>'all' AND NOT EXISTS(SELECT 1 FROM roveva_group_devices gd "
                      "WHERE gd.group_id=r.group_id AND gd.device_key=?1 AND gd.door_bits<>0))",
                      *key, user_no));
  if (!no_door) return std::optional<std::string>{};
  return std::optional<std::string>("no_door");
}

Result<int> insert_event_row(db::Connection& conn, const protocol::EventRecord& r,
                             std::optional<std::string_view> key, const PersonSnapshot& p,
                             const std::optional<std::string>& deny) {
  // OR IGNORE turns a duplicate into zero changed rows instead of an error. The controller's
  // details are copied by subqueries; if it is no longer configured, the name is built from the
  // node, so node 7 gives a label ending in #7.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
      "INSERT OR IGNORE INTO roveva_events(node,event_time,func_code,event_name,user_no,card_tag,"
      "card_display,name_snapshot,port,source_device,device_name_snapshot,device_node_snapshot,"
      "device_direction_snapshot,person_no_snapshot,alias_snapshot,emp_id_snapshot,dept_id_snapshot,"
      "dept_name_snapshot,title_snapshot,door_name_snapshot,area_snapshot,deny_reason_snapshot) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
      "COALESCE((SELECT name FROM configured_devices WHERE device_key=?10),'已刪除的卡機 #'||?1),"
      "COALESCE((SELECT node FROM configured_devices WHERE device_key=?10),?1),"
      "COALESCE((SELECT direction FROM configured_devices WHERE device_key=?10),'single'),"
      "?11,?12,?13,?14,?15,?16,"
      "COALESCE((SELECT door_name FROM configured_devices WHERE device_key=?10),''),"
      "COALESCE((SELECT area FROM configured_devices WHERE device_key=?10),''),?17)"));
  st.bind_all(static_cast<int>(r.node), protocol::event_time_text(r), static_cast<int>(r.func_code),
              event_name_for(r.func_code, r.extra), static_cast<int>(r.user_addr),
              static_cast<std::int64_t>(r.card_tag), protocol::card_site_code_text(r.card_tag), p.name,
              static_cast<int>(r.port), key, p.user_no, p.alias, p.emp_id, p.dept_id, p.dept_name, p.title,
              deny);
  VEKO_TRY(st.run());
  // Must be read right after the insert, since the next write on this connection replaces the
  // count.
  return conn.changes();
}

}  // namespace

Result<bool> record_roveva_event(db::Connection& conn, const protocol::EventRecord& r,
                                 std::optional<std::string_view> key, std::string_view source) {
  VEKO_TRY_ASSIGN(std::int64_t user_no, resolve_person(conn, r));
  VEKO_TRY_ASSIGN(PersonSnapshot person, person_snapshot(conn, user_no));
  VEKO_TRY_ASSIGN(auto deny, deny_reason(conn, r, key, user_no));
  VEKO_TRY_ASSIGN(int inserted, insert_event_row(conn, r, key, person, deny));
  // A duplicate stops here, so reading the same event twice adds no second punch or link.
  if (inserted == 0) return false;
  if (r.func_code == kAllowedCardRead) {
    // Saved before insert_punch, whose own insert would replace the last row id and make the link
    // point to a wrong event.
    const std::int64_t event_id = conn.last_insert_rowid();
    const std::string date = protocol::format_event_clock_text(r), time = protocol::event_time_hhmm(r);
    // The returned flag is not used: if the punch already exists, the event is still linked to it
    // below. Only an error stops the function.
    VEKO_TRY(insert_punch(conn, r.user_addr, date, time, source));
    VEKO_TRY(conn.execute("INSERT INTO event_punch_links(event_id,user_no,date,time) VALUES(?1,?2,?3,?4)",
                          event_id, static_cast<int>(r.user_addr), date, time));
  }
  if (r.func_code == kPowerSaver) server::notify_devices_changed();
  return true;
}

Result<bool> insert_punch(db::Connection& conn, std::int64_t user_no, std::string_view date,
                          std::string_view time, std::string_view source) {
  VEKO_TRY_ASSIGN(int inserted, conn.execute("INSERT OR IGNORE INTO punches (user_no, date, time, source) "
                                             "VALUES (?1, ?2, ?3, ?4)",
                                             user_no, date, time, source));
  // An ignored duplicate must not reach the hook below, or the same late punch would be noted
  // again.
  if (inserted == 0) return false;
  if (auto note = neighbour_services().note_late_punch_for_closed_month)
    VEKO_TRY(note(conn, user_no, date, time, source));
  return true;
}

}  // namespace veko::event
