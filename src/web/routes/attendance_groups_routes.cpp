// Attendance group routes: the group page, saving, ordering and deleting groups,
// and taking everyone no group covers into the default group.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "attendance_groups/bootstrap.h"
#include "attendance_groups/store.h"
#include "attendance_ip/host_state.h"
#include "auth/audit.h"
#include "clock/clock.h"
#include "db/attendance_services.h"
#include "web/routes/attendance_views.h"

namespace veko::web {
namespace {

using attendance_groups::GroupList;

// The host's public addresses when they were never read or are 15 minutes old.
void refresh_host_addresses_if_stale() {
  // Stays true unless the guarded read below proves the addresses fresh. The age comes from the
  // steady clock, so a change of the wall clock does not matter: 899 seconds is fresh, 900 is
  // stale.
  bool stale = true;
  {
    auto guard = attendance_ip::lock_host_network_state();
    const auto& last = guard.state.last_success;
    stale = !last || veko::clock().steady_now() - *last >= std::chrono::seconds(900);
  }
  // Runs after the inner block has released its guard, so this function does not keep the network
  // state locked during the refresh.
  if (stale) attendance_ip::refresh_host_public_addresses(std::chrono::seconds(60));
}

// A refused change is still "200 OK"; the client learns of the refusal from the false flag and the
// text in the body.
ApiResponse refuse(std::string_view text) { return json_answer("200 OK", json_message(false, text)); }

// Answers a finished change with the whole group list plus an optional "msg". Callers use it after
// their commit, so the list shows the new state. No client address is passed here, unlike in the
// GET of the page.
ApiResponse page_with(const ApiRequest& r, std::optional<std::string> msg) {
  auto page = attendance_groups::list_attendance_groups(r.connection, std::nullopt);
  if (!page) return refuse(page.error().message);
  if (msg) (*page)["msg"] = *msg;
  return json_answer("200 OK", dump_compact(*page));
}

// A body that does not parse becomes a null value instead of an error. reorder and remove test
// is_object() first and so treat it like a body without their field.
OrderedJson body_json(const ApiRequest& r) {
  auto doc = parse_json_strict(r.body);
  return doc ? *doc : OrderedJson();
}

// Numbers the groups from 0: first the ids sent, then the other active groups in their present
// order, and the default group last. With groups 1, 2, 3, a default group and ids [3, 3, 77],
// where 77 does not exist, group 3 gets 0, group 1 gets 1, group 2 gets 2 and the default group
// gets 3.
Result<void> reorder(const ApiRequest& r) {
  std::vector<std::int64_t> ids;
  const OrderedJson body = body_json(r);
  if (body.is_object() && body.contains("ids") && body["ids"].is_array())
    for (const auto& v : body["ids"])
      if (v.is_number_integer()) ids.push_back(v.get<std::int64_t>());
  db::Connection& c = r.connection;
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(c, db::TxMode::Immediate));
  std::int64_t counter = 0;
  std::set<std::int64_t> seen;
  // Gives the next number to a group once. Repeated, unknown, archived and default ids return
  // success without using up a number, so the sequence has no gaps.
  auto place = [&](std::int64_t id) -> Result<void> {
    if (!seen.insert(id).second) return {};
    VEKO_TRY_ASSIGN(auto is_default, c.query_optional<bool>(
                                         "SELECT is_default<>0 FROM attendance_groups WHERE id=?1 AND archived_at IS NULL",
                                         id));
    if (!is_default || *is_default) return {};
    VEKO_TRY(c.execute("UPDATE attendance_groups SET sort_order=?1, updated_at=datetime('now','+8 hours') WHERE id=?2",
                       counter++, id));
    return {};
  };
  for (std::int64_t id : ids) VEKO_TRY(place(id));
  // The ids are collected before any of them is placed, so the query is not still reading rows
  // while the sort_order it sorts by changes. Groups placed from the request turn up here again,
  // and the seen set skips them.
  std::vector<std::int64_t> rest;
  VEKO_TRY_ASSIGN(auto st, c.prepare("SELECT id FROM attendance_groups WHERE is_default=0 AND archived_at IS NULL "
                                     "ORDER BY sort_order ASC, id ASC"));
  VEKO_TRY(st.each_row([&](db::Statement& row) { rest.push_back(row.int64(0)); }));
  for (std::int64_t id : rest) VEKO_TRY(place(id));
  // counter is now one past the last number given, which puts the default group behind every other
  // active group.
  VEKO_TRY(c.execute("UPDATE attendance_groups SET sort_order=?1 WHERE is_default=1 AND archived_at IS NULL", counter));
  // Loaded inside the transaction, after the updates, so it holds the new numbers. The callback
  // copies only sort_order, matched by id; a listed group without a current counterpart keeps its
  // own.
  VEKO_TRY_ASSIGN(const GroupList current, attendance_groups::load_attendance_groups(c));
  VEKO_TRY_ASSIGN(const std::string from, attendance_groups::default_group_effective_date(c));
  VEKO_TRY(attendance_groups::carry_group_history(c, from, [&](GroupList& list) {
    for (auto& g : list)
      for (const auto& now : current)
        if (now.id == g.id) g.sort_order = now.sort_order;
  }));
  // The audit entry belongs to the same transaction as the new order, and an error in any step
  // above returns before the commit.
  VEKO_TRY(auth::write_audit(c, r.session.id, "attendance_group_reorder", "reordered", "saved"));
  return tx.commit();
}

// Deletes one active group that is not the default and returns its name for the message. The
// immediate transaction takes the write lock before the lookup, so no other connection can change
// the row between the checks and the delete.
Result<std::string> remove(const ApiRequest& r) {
  const OrderedJson body = body_json(r);
  std::int64_t id = 0;
  if (body.is_object() && body.contains("id") && body["id"].is_number_integer()) id = body["id"].get<std::int64_t>();
  db::Connection& c = r.connection;
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(c, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto st, c.prepare("SELECT name, is_default<>0 FROM attendance_groups WHERE id=?1 AND "
                                     "archived_at IS NULL"));
  st.bind_all(id);
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return fail("找不到要刪除的考勤組");
  // Copied out now because the audit entry and the answer need the name after the row is gone.
  const std::string name = st.text(0);
  if (st.int64(1) != 0) return fail("預設兜底考勤組不可刪除，新進與未歸屬人員會自動由預設組承接");
  VEKO_TRY(c.execute("DELETE FROM attendance_groups WHERE id=?1", id));
  VEKO_TRY_ASSIGN(const std::string from, attendance_groups::default_group_effective_date(c));
  // The row alone is not enough: the group is also taken out of the lists that carry_group_history
  // hands over, starting from the default effective date.
  VEKO_TRY(attendance_groups::carry_group_history(c, from, [&](GroupList& list) {
    std::erase_if(list, [&](const auto& g) { return g.id == id; });
  }));
  // The cast makes the stored value an integer before adding, and the update changes nothing when
  // the key has no row.
  VEKO_TRY(c.execute("UPDATE app_settings SET value=CAST(value AS INTEGER)+1 WHERE key='attendance_workbench_revision'"));
  VEKO_TRY(auth::write_audit(c, r.session.id, "attendance_group_delete", fmt::format("id={};name={}", id, name),
                             "deleted"));
  // Runs after the delete and before the commit, so it sees the remaining groups and its own
  // changes are committed with them.
  VEKO_TRY(db::sync_mobile_punch_enabled(c));
  VEKO_TRY(tx.commit());
  return name;
}

// Has two ways to succeed. Without an active group it only bootstraps the groups, before any
// transaction is opened here; otherwise it empties the exclusion list of the default group, which
// is what brings the people left out back in.
Result<std::string> include_default(const ApiRequest& r) {
  db::Connection& c = r.connection;
  VEKO_TRY_ASSIGN(bool active, attendance_groups::has_active_groups(c));
  if (!active) {
    VEKO_TRY(bootstrap_attendance_groups(c));
    return std::string("已建立預設考勤組，全體在職人員依週休二日排班");
  }
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(c, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto id, c.query_optional<std::int64_t>(
                               "SELECT id FROM attendance_groups WHERE is_default=1 AND archived_at IS NULL LIMIT 1"));
  if (!id) return fail("找不到預設考勤組");
  VEKO_TRY(c.execute("UPDATE attendance_groups SET exclude_person_ids_json='[]', "
                     "updated_at=datetime('now','+8 hours') WHERE id=?1",
                     *id));
  VEKO_TRY_ASSIGN(const std::string from, attendance_groups::default_group_effective_date(c));
  // Repeats the change of the row in the group history, for the default group only; the other
  // groups keep their exclusions.
  VEKO_TRY(attendance_groups::carry_group_history(c, from, [&](GroupList& list) {
    for (auto& g : list)
      if (g.id == *id) g.exclude_person_ids.clear();
  }));
  VEKO_TRY(auth::write_audit(c, r.session.id, "attendance_group_include_default", fmt::format("group={}", *id),
                             "saved"));
  VEKO_TRY(tx.commit());
  return std::string("已將未歸組人員納入預設考勤組");
}

}  // namespace

// Answers the group page and the four changes. A GET for another path leaves at once, so the
// change paths below cannot be reached by GET.
RouteAnswer attendance_group_routes(const ApiRequest& r) {
  const std::string_view path = r.path;
  if (r.method == "GET") {
    if (path != "/api/attendance/groups") return std::nullopt;
    // Only the page read triggers this, and the list is built whatever comes of it.
    refresh_host_addresses_if_stale();
    auto page = attendance_groups::list_attendance_groups(r.connection, r.client);
    return page ? json_answer("200 OK", dump_compact(*page)) : refuse(page.error().message);
  }
  if (path == "/api/attendance/groups/save") {
    // The save returns the page itself, so page_with is not needed and no message is added here.
    auto page = attendance_groups::save_attendance_group(r.connection, body_json(r), r.session.id);
    return page ? json_answer("200 OK", dump_compact(*page)) : refuse(page.error().message);
  }
  if (path == "/api/attendance/groups/reorder") {
    auto done = reorder(r);
    return done ? page_with(r, "已更新考勤組優先順序") : refuse(done.error().message);
  }
  if (path == "/api/attendance/groups/delete") {
    auto name = remove(r);
    return name ? page_with(r, fmt::format("已刪除考勤組「{}」，原成員自動依優先序歸屬或回流預設組", *name))
                : refuse(name.error().message);
  }
  if (path == "/api/attendance/groups/include-default") {
    auto msg = include_default(r);
    return msg ? page_with(r, *msg) : refuse(msg.error().message);
  }
  return std::nullopt;
}

}  // namespace veko::web
