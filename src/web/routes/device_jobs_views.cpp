// GET views of the apply jobs: the per-controller status, one run by controller,
// the job list and the items of one job.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "db/people_services.h"
#include "event/apply_jobs.h"
#include "event/apply_kinds.h"
#include "event/apply_listing.h"
#include "lift.h"
#include "people/upload_attempts.h"
#include "web/routes/device_jobs_form.h"
#include "web/routes/device_sync.h"

namespace veko::web {

RouteAnswer device_job_views(const ApiRequest& r);

namespace {

using Json = nlohmann::ordered_json;
using jobs_form::message;
using jobs_form::param;

// Writes compact JSON and replaces invalid UTF-8 with the replacement character. The default
// handler would throw instead, so one badly encoded name or message would cost the whole answer.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// True for a controller that people in groups can't reach. Four things must hold: more than one
// controller is active, somebody is in a group that passes the first builtin test, no such group
// opens a door on this controller (door_bits other than 0), and nobody is in the "all" group. With
// a single active controller it is false.
constexpr const char* kNoGroupSql =
    "SELECT (SELECT COUNT(*) FROM configured_devices WHERE retired_at IS NULL)>1 "
    "AND EXISTS(SELECT 1 FROM user_roveva a JOIN roveva_groups g ON g.id=a.group_id WHERE "
    "g.builtin='') "
    "AND NOT EXISTS(SELECT 1 FROM roveva_group_devices d JOIN roveva_groups g ON g.id=d.group_id "
    "WHERE g.builtin='' AND d.device_key=?1 AND d.door_bits!=0) "
    "AND NOT EXISTS(SELECT 1 FROM user_roveva a JOIN roveva_groups g ON g.id=a.group_id WHERE "
    "g.builtin='all')";

// Both counts start at zero, which lets person_counts add to a fresh map entry and lets
// apply_status use a default one for a controller without an entry.
struct PersonCounts {
  std::int64_t pending = 0, failed = 0;
};

// Sums the latest upload attempts by controller, so apply_status needs this query once and not
// once per row. A person counts once on each controller concerned.
Result<std::map<std::string, PersonCounts>> person_counts(db::Connection& conn) {
  people::install_upload_states();
  VEKO_TRY_ASSIGN(auto states, db::latest_upload_attempts(conn, std::nullopt));
  std::map<std::string, PersonCounts> out;
  for (const auto& [user_no, p] : states)
    for (const auto& c : p.controllers) {
      // State 2 counts as failed and 1 as pending. Other states add no entry, so a controller with
      // neither is absent from the map.
      if (c.state == 2) ++out[c.device_key].failed;
      else if (c.state == 1) ++out[c.device_key].pending;
    }
  return out;
}

// Lists the configuration kinds still waiting for one controller. It asks the same questions as
// pending_selection in the POST routes, so a new kind has to be added in both places.
Result<Json> config_pending(db::Connection& conn, const std::string& key, bool lift_controller) {
  Json kinds = Json::array();
  for (const char* kind : {"timezones", "holidays"}) {
    VEKO_TRY_ASSIGN(std::string fp, event::config_fingerprint_for_kind(conn, kind));
    VEKO_TRY_ASSIGN(bool pending, event::config_apply_pending(conn, key, kind, fp));
    if (pending) kinds.push_back(kind);
  }
  if (lift_controller) {
    VEKO_TRY_ASSIGN(std::string fp, lift::lift_fingerprint(conn, key));
    VEKO_TRY_ASSIGN(bool pending, event::config_apply_pending(conn, key, "lift", fp));
    if (pending) kinds.push_back("lift");
  }
  return kinds;
}

// Builds the status of each controller that isn't retired. It reads the people counts and the
// controller rows first, then runs several small queries per controller. Any failing query fails
// the whole answer, so the page never gets a partial list.
Result<std::string> apply_status(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto counts, person_counts(conn));
  struct Row {
    std::string key, address, name, door_name, direction, area, model, link;
    std::int64_t node = 0;
    bool power_saver = false, target = false;
  };
  std::vector<Row> rows;
  {
    // The block ends this statement before the per-controller queries begin. The left join keeps
    // controllers that have no health row.
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
                                 "SELECT d.device_key,d.address,d.node,d.name,d.door_name,"
                                 "d.direction,d.area,d.model,d.power_saver,d.apply_target,h.state "
                                 "FROM configured_devices d LEFT JOIN event_transport_health h ON "
                                 "h.source_device=d.device_key WHERE d.retired_at IS NULL ORDER BY "
                                 "d.area,d.name,d.device_key"));
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      // No health state gives "unknown", "transport_error" gives "offline", and any other state
      // counts as "online".
      const std::string link = s.is_null(10)                   ? "unknown"
                               : s.text(10) == "transport_error" ? "offline"
                                                                 : "online";
      // The values follow the field order of Row, not the column order: the texts come first, and
      // node (column 2) comes after link. Keep the SELECT, Row and this line in step.
      rows.push_back({s.text(0), s.text(1), s.text(3), s.text(4), s.text(5), s.text(6), s.text(7),
                      link, s.int64(2), s.int64(8) != 0, s.int64(9) != 0});
    }));
  }
  Json devices = Json::array();
  for (const Row& d : rows) {
    const bool is_lift = lift::is_h_lift_controller(conn, d.key);
    VEKO_TRY_ASSIGN(Json pending_kinds, config_pending(conn, d.key, is_lift));
    auto n = [&](const char* sql) { return conn.query_value<std::int64_t>(sql, d.key); };
    // Paused items count as active here, while items in review have a count of their own below, so
    // no item is in both.
    VEKO_TRY_ASSIGN(auto active, n("SELECT COUNT(*) FROM apply_items WHERE device_key=?1 AND "
                                   "state IN ('queued','running','paused')"));
    VEKO_TRY_ASSIGN(auto review,
                    n("SELECT COUNT(*) FROM apply_items WHERE device_key=?1 AND state='review'"));
    // Counts people, not rows: two unverified removals of the same user on this controller add 1.
    VEKO_TRY_ASSIGN(auto removals, n("SELECT COUNT(DISTINCT user_no) FROM pending_clear WHERE "
                                     "device_key=?1 AND state!='verified'"));
    VEKO_TRY_ASSIGN(bool no_group, conn.query_value<bool>(kNoGroupSql, d.key));
    const PersonCounts c = counts.contains(d.key) ? counts.at(d.key) : PersonCounts{};
    // Cuts the key at its last "@", so "a@b@3" gives "a@b". A key without one is kept whole,
    // because substr then runs to the end.
    const std::string address = d.key.substr(0, d.key.rfind('@'));
    devices.push_back(Json{{"key", d.key},
                           {"address", address},
                           {"node", d.node},
                           {"name", d.name},
                           {"door_name", d.door_name},
                           {"direction", d.direction},
                           {"area", d.area},
                           {"model", d.model},
                           {"power_saver", d.power_saver},
                           {"is_lift", is_lift},
                           {"apply_target", d.target},
                           {"link", d.link},
                           {"pending", c.pending},
                           {"failed", c.failed},
                           {"config_pending", std::move(pending_kinds)},
                           {"active", active},
                           {"review", review},
                           {"removals", removals},
                           {"no_group", no_group}});
  }
  // MAX over an empty table is NULL, which arrives as an empty optional and leaves as a JSON null.
  VEKO_TRY_ASSIGN(auto last, conn.query_value<std::optional<std::int64_t>>(
                                 "SELECT MAX(job_id) FROM apply_run_devices"));
  Json answer{{"ok", true}, {"devices", std::move(devices)}};
  answer["last_job"] = last ? Json(*last) : Json(nullptr);
  return dump(answer);
}

// Gives the display name for items that aren't about one person. Other kinds, "person" among them,
// give an empty text, so callers use the person's name for those.
const char* kind_label(std::string_view kind) {
  if (kind == "clock") return "卡機時鐘";
  if (kind == "timezones") return "通行時段";
  if (kind == "holidays") return "假日表";
  if (kind == "lift") return "電梯樓層";
  if (kind == "clear") return "移除已刪除的人員";
  if (kind == "purge") return "清除卡機上軟體沒有的人";
  return "";
}

// Offline items are told apart from other skipped ones only by how their message begins. If that
// wording changes where the message is made, they would be counted as skipped and listed as
// problems.
bool offline_msg(std::string_view msg) { return msg.starts_with("卡機離線"); }

struct RunItem {
  std::int64_t user_no = 0;
  std::string kind, state, msg, name;
};

// Sums up one controller's items in a run; apply_run passes them in id order, which decides what
// "now" and "last" show. For example, a verified item with the held prefix, a queued one and an
// offline skip give total 3, verified 1, unchanged 1, running 1 and offline 1.
Json run_device_json(const std::vector<RunItem>& items) {
  std::map<std::string, std::int64_t> n;
  std::string now, last;
  Json problems = Json::array();
  for (const RunItem& it : items) {
    const bool off = offline_msg(it.msg);
    if (it.state == "queued" || it.state == "running") ++n["running"];
    else if (it.state == "skipped" && off) ++n["offline"];
    else if (it.state == "skipped" || it.state == "cancelled") ++n["skipped"];
    else ++n[it.state];
    // Unchanged items are a part of the verified ones, not a group beside them, so adding up the
    // counters can exceed the total.
    if (it.state == "verified" && it.msg.starts_with(event::kHeldPrefix)) ++n["unchanged"];
    // "now" keeps the first message found on a running item, while "last" is overwritten by each
    // item that is neither queued nor running.
    if (now.empty() && it.state == "running") now = it.msg;
    if (it.state != "queued" && it.state != "running") last = it.msg;
    const bool problem = it.state == "review" || it.state == "failed" || it.state == "paused" ||
                         (it.state == "skipped" && !off);
    // Only the first 20 problems are listed; the counters above still include the rest.
    if (problem && problems.size() < 20)
      problems.push_back(Json{{"user_no", it.user_no},
                              {"name", it.kind == "person" ? it.name : kind_label(it.kind)},
                              {"state", it.state},
                              {"msg", it.msg}});
  }
  Json j;
  j["total"] = items.size();
  // Reading n[k] creates a missing counter as 0, so the page finds each of these keys even when no
  // item had that state.
  for (const char* k : {"verified", "unchanged", "running", "paused", "review", "failed",
                        "offline", "skipped", "resolved"})
    j[k] = n[k];
  j["last"] = last;
  j["now"] = now;
  j["problems"] = std::move(problems);
  return j;
}

// Reports one run, controller by controller. The controllers come from apply_run_devices rather
// than from the items, so one that got no items still appears, with zero counts.
Result<std::string> apply_run(db::Connection& conn, std::int64_t job) {
  std::optional<std::pair<std::string, std::string>> head;
  {
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT label,created_at FROM apply_jobs WHERE id=?1"));
    st.bind_all(job);
    VEKO_TRY_ASSIGN(bool found, st.step());
    if (found) head.emplace(st.text(0), st.text(1));
  }
  // An unknown job is an ordinary answer with ok set to false, not a database error.
  if (!head) return dump(Json{{"ok", false}, {"msg", "找不到這次套用"}});
  struct Run {
    std::string key, name, door_name, direction, status, msg;
    std::int64_t pending = 0;
  };
  std::vector<Run> runs;
  {
    // The left join keeps controllers that have since left the configuration; they show empty
    // names and the direction "single".
    VEKO_TRY_ASSIGN(auto st, conn.prepare(
                                 "SELECT r.device_key,COALESCE(d.name,''),COALESCE(d.door_name,''),"
                                 "COALESCE(d.direction,'single'),r.status,r.pending,r.msg FROM "
                                 "apply_run_devices r LEFT JOIN configured_devices d ON "
                                 "d.device_key=r.device_key WHERE r.job_id=?1 ORDER BY "
                                 "d.area,d.name,r.device_key"));
    st.bind_all(job);
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      // Column 6, the message, comes before column 5, the pending number, to match the field order
      // of Run.
      runs.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(6), s.int64(5)});
    }));
  }
  Json devices = Json::array();
  for (const Run& run : runs) {
    std::vector<RunItem> items;
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT i.user_no,i.kind,i.state,i.msg,COALESCE(u.name,"
                                          "'') FROM apply_items i LEFT JOIN users u ON "
                                          "u.user_no=i.user_no WHERE i.job_id=?1 AND "
                                          "i.device_key=?2 ORDER BY i.id"));
    st.bind_all(job, run.key);
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      items.push_back({s.int64(0), s.text(1), s.text(2), s.text(3), s.text(4)});
    }));
    Json counts = run_device_json(items);
    Json d{{"device", run.key},     {"name", run.name},     {"door_name", run.door_name},
           {"direction", run.direction}, {"status", run.status}, {"pending", run.pending},
           {"msg", run.msg}};
    VEKO_TRY_ASSIGN(bool no_group, conn.query_value<bool>(kNoGroupSql, run.key));
    // The counts are copied in two steps because ordered_json writes keys in the order they were
    // added; this puts no_group between "skipped" and "last".
    for (const char* k : {"total", "verified", "unchanged", "running", "paused", "review",
                          "failed", "offline", "skipped"})
      d[k] = counts[k];
    d["no_group"] = no_group;
    for (const char* k : {"last", "now", "resolved", "problems"}) d[k] = counts[k];
    devices.push_back(std::move(d));
  }
  return dump(Json{{"ok", true},
                   {"job", job},
                   {"label", head->first},
                   {"created_at", head->second},
                   {"devices", std::move(devices)}});
}

// Lists the items of one job, sorted by user and controller. An unknown job gives an empty list
// with ok set to true, unlike apply_run.
Result<std::string> job_items(db::Connection& conn, std::int64_t job) {
  // The user's name is joined only for the kinds "person" and "clear", so a number stored with
  // another kind can't pick up somebody's name.
  VEKO_TRY_ASSIGN(auto st, conn.prepare(
                               "SELECT i.user_no,i.kind,COALESCE(u.name,''),i.device_key,"
                               "COALESCE(d.name,''),i.state,i.msg,i.updated_at FROM apply_items i "
                               "LEFT JOIN users u ON u.user_no=i.user_no AND i.kind IN "
                               "('person','clear') LEFT JOIN configured_devices d ON "
                               "d.device_key=i.device_key WHERE i.job_id=?1 ORDER BY "
                               "i.user_no,i.device_key"));
  st.bind_all(job);
  Json items = Json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    const std::string kind = s.text(1);
    std::string name = s.text(2);
    if (kind == "clock" || kind == "timezones" || kind == "holidays") name = kind_label(kind);
    items.push_back(Json{{"user_no", s.int64(0)},
                         {"name", name},
                         {"device", s.text(3)},
                         {"device_name", s.text(4)},
                         {"state", s.text(5)},
                         {"msg", s.text(6)},
                         {"updated_at", s.text(7)}});
  }));
  return dump(Json{{"ok", true}, {"items", std::move(items)}});
}

}  // namespace

// Answers the GET side of the job routes on the request's own connection, while the POST routes
// open one from the database path. Job numbers are checked before any query runs, and an unknown
// path gives an empty answer.
RouteAnswer device_job_views(const ApiRequest& r) {
  if (r.path == "/api/apply/status") return db_error_response(apply_status(r.connection));
  if (r.path == "/api/jobs") return db_error_response(event::apply_jobs_json(r.connection));
  if (r.path == "/api/apply/run") {
    auto job = jobs_form::whole_number(param(r, "job"));
    if (!job) return message(false, "套用編號無效");
    return db_error_response(apply_run(r.connection, *job));
  }
  if (r.path == "/api/jobs/items") {
    auto job = jobs_form::whole_number(param(r, "id"));
    if (!job) return message(false, "工作編號無效");
    return db_error_response(job_items(r.connection, *job));
  }
  return std::nullopt;
}

}  // namespace veko::web
