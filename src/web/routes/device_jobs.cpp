// POST routes that create, retry and clean up apply jobs.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "auth/audit.h"
#include "auth/permissions.h"
#include "db/open.h"
#include "event/apply_jobs.h"
#include "event/person_apply_items.h"
#include "lift.h"
#include "server/registry.h"
#include "web/routes/device_jobs_form.h"
#include "web/routes/device_sync.h"

namespace veko::web {

// The GET views of the same paths (device_jobs_views.cpp).
RouteAnswer device_job_views(const ApiRequest& r);

namespace {

using Json = nlohmann::ordered_json;
using jobs_form::message;
using jobs_form::param;
using jobs_form::whole_number;

// Turns the item name from the form into the parts to apply. "all" sets the five flags at once,
// and an unknown name gives no value, so run_apply refuses it before it opens the database or
// queues anything.
std::optional<event::ApplySelection> selection_of(std::string_view item) {
  event::ApplySelection s;
  if (item == "clock") s.clock = true;
  else if (item == "timezones") s.timezones = true;
  else if (item == "holidays") s.holidays = true;
  else if (item == "people") s.persons = true;
  else if (item == "lift") s.lift = true;
  else if (item == "all") s.clock = s.timezones = s.holidays = s.persons = s.lift = true;
  else return std::nullopt;
  return s;
}

// Replaces the whole set of apply targets instead of adding to it: flags are cleared and then set
// again for the listed keys. An empty list therefore leaves no controller as a target and answers
// with a count of 0.
ApiResponse save_targets(const ApiRequest& r) {
  std::vector<std::string> keys;
  const std::string keys_text = param(r, "keys");
  std::string_view text = keys_text;
  while (!text.empty()) {
    auto comma = text.find(',');
    // Empty pieces are skipped, so "A,,B," yields just A and B.
    if (auto piece = text.substr(0, comma); !piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto saved = [&]() -> Result<std::size_t> {
    // An immediate transaction takes the write lock before the first read, so no other writer can
    // change configured_devices between the key check below and the updates.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    std::set<std::string> unique;
    for (const auto& k : keys) {
      VEKO_TRY_ASSIGN(bool known, conn->query_value<bool>("SELECT EXISTS(SELECT 1 FROM "
                                                          "configured_devices WHERE device_key=?1)",
                                                          k));
      // One unknown key refuses the whole save. This returns before the first UPDATE, so the
      // earlier targets stay as they were.
      if (!known) return fail(fmt::format("找不到卡機 {}", k));
      unique.insert(k);
    }
    // The clearing has to come before the loop, otherwise it would wipe the flags just set.
    VEKO_TRY(conn->execute("UPDATE configured_devices SET apply_target=0"));
    for (const auto& k : unique)
      VEKO_TRY(conn->execute("UPDATE configured_devices SET apply_target=1 WHERE device_key=?1", k));
    // The audit entry belongs to the same transaction: if it can't be written, the function
    // returns before the commit and the new targets aren't kept. The count is of distinct keys, so
    // "A,A,B" is recorded as 2.
    VEKO_TRY(auth::write_audit(*conn, r.session.id, "apply_targets_save", "",
                               fmt::format("{} 台", unique.size())));
    VEKO_TRY(tx.commit());
    return unique.size();
  }();
  if (!saved) return message(false, saved.error().message);
  return json_answer("200 OK", Json{{"ok", true},
                                    {"targets", *saved},
                                    {"msg", fmt::format("已儲存套用目標：{} 台", *saved)}}
                                   .dump());
}

// Checks the item, the optional user range and the purge flag in full before opening the database,
// then hands the selection to queue_apply_for_targets. The last argument, a list of people, stays
// empty here; apply_persons is the route that fills it.
ApiResponse run_apply(const ApiRequest& r) {
  auto s = selection_of(param(r, "item"));
  if (!s) return message(false, "套用項目無效");
  event::UserRange range;
  // Each pair ties a form field to the address of the bound it fills, so both bounds share one
  // check. A blank field leaves its bound unset. The limit 0 to 4294967295 must be tested before
  // the cast, which would otherwise wrap larger or negative numbers.
  for (auto [name, slot] : {std::pair{"pos_from", &range.first}, std::pair{"pos_to", &range.last}}) {
    const std::string t = param(r, name);
    if (t.empty()) continue;
    auto n = whole_number(t);
    if (!n || *n < 0 || *n > 0xFFFFFFFFll) return message(false, "用戶範圍請填數字");
    *slot = static_cast<std::uint32_t>(*n);
  }
  // The order is checked only when both ends are given, and equal ends pass: 5 to 5 is a range of
  // one number.
  if (range.first && range.last && *range.first > *range.last)
    return message(false, "用戶範圍「從」不能大於「到」");
  range.purge = param(r, "purge") == "1";
  // Purging removes users that the software doesn't have, so an open-ended range is refused; both
  // ends must be stated.
  if (range.purge && (!range.first || !range.last))
    return message(false, "要刪除軟體沒有的用戶，用戶範圍「從」和「到」都要填");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto job = event::queue_apply_for_targets(*conn, r.session.id, *s, range, std::nullopt);
  if (!job) return message(false, job.error().message);
  // One summary serves the audit entry and the answer. The job is already queued here, so the
  // result of the audit write is dropped and can't turn the answer into an error.
  const std::string summary = event::apply_summary_text(*job);
  (void)auth::write_audit(*conn, r.session.id, "apply_run", std::to_string(job->job_id), summary);
  return json_answer("200 OK",
                     Json{{"ok", true}, {"job", job->job_id}, {"msg", summary}}.dump());
}

// Queues only the people part of an apply, limited to the given numbers. The list comes from
// "users", or from "user_no" when that is blank.
ApiResponse apply_persons(const ApiRequest& r) {
  std::string text = param(r, "users");
  if (text.empty()) text = param(r, "user_no");
  auto users = jobs_form::user_list(text);
  if (!users) return message(false, "人員編號無效");
  // std::unique removes only neighbouring duplicates, hence the sort first. "5,3,5" becomes 3 and
  // 5, and the audit entry then reports 2 people rather than 3.
  std::sort(users->begin(), users->end());
  users->erase(std::unique(users->begin(), users->end()), users->end());
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  event::ApplySelection s;
  s.persons = true;
  auto job = event::queue_apply_for_targets(*conn, r.session.id, s, {}, *users);
  if (!job) return message(false, job.error().message);
  const std::string summary = event::apply_summary_text(*job);
  const std::string target = users->size() == 1 ? std::to_string(users->front())
                                                : fmt::format("{} 位", users->size());
  (void)auth::write_audit(*conn, r.session.id, "apply_person", target, summary);
  return json_answer("200 OK", event::apply_job_answer_json(*job, summary));
}

// Builds the selection for a catch-up sync of one controller. People are included with
// changed_only set, while each configuration kind is included only if config_apply_pending reports
// it for the current fingerprint. The clock flag isn't touched. The kinds must match
// config_pending in the views, or the page would list something this sync doesn't send.
Result<event::ApplySelection> pending_selection(db::Connection& conn, const std::string& key) {
  event::ApplySelection s;
  s.persons = s.changed_only = true;
  // The slots point into s, so the loop writes its answers straight into the selection.
  for (auto [kind, slot] : {std::pair{"timezones", &s.timezones}, std::pair{"holidays", &s.holidays}}) {
    VEKO_TRY_ASSIGN(std::string fp, event::config_fingerprint_for_kind(conn, kind));
    VEKO_TRY_ASSIGN(*slot, event::config_apply_pending(conn, key, kind, fp));
  }
  // The lift fingerprint is worked out per controller, unlike the other two, and only for lift
  // controllers.
  if (lift::is_h_lift_controller(conn, key)) {
    VEKO_TRY_ASSIGN(std::string fp, lift::lift_fingerprint(conn, key));
    VEKO_TRY_ASSIGN(s.lift, event::config_apply_pending(conn, key, "lift", fp));
  }
  return s;
}

// Serves apply_device when pending_only is "1". It shares that route's connection and needs no
// list of people, as pending_selection decides what to send.
ApiResponse sync_pending_only(const ApiRequest& r, db::Connection& conn, const std::string& key) {
  if (key.empty()) return message(false, "卡機無效");
  // A retired controller and a key that isn't configured both give false here, so they share one
  // answer below.
  auto active = conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM configured_devices WHERE device_key=?1 AND retired_at IS NULL)",
      key);
  if (!active) return message(false, active.error().message);
  if (!*active) return message(false, "卡機已停用或不在設定內");
  auto s = pending_selection(conn, key);
  if (!s) return message(false, s.error().message);
  auto job = event::create_apply_job(conn, r.session.id, *s, {}, std::nullopt, {key});
  if (!job) return message(false, job.error().message);
  (void)auth::write_audit(conn, r.session.id, "apply_device", key, "立即同步（只補未同步）");
  // The offline test comes first: a job with offline set and nothing queued should tell the user
  // to try again later, not that there is nothing to do.
  const char* msg = job->offline > 0 ? "卡機離線，恢復連線後請再按「立即同步」。"
                    : job->queued == 0
                        ? "目前沒有需要新排入的項目（可能已在套用中或已同步完成）。"
                        : "正在同步這台卡機。";
  return json_answer("200 OK", event::apply_job_answer_json(*job, msg));
}

// Gives the people for apply_device: the list from the form or, with all set to "1", the users
// that have a row in user_roveva. Both ways yield between 1 and kMaxUsers numbers or an error.
Result<std::vector<std::uint32_t>> device_persons(db::Connection& conn, const ApiRequest& r) {
  if (param(r, "all") != "1") {
    auto users = jobs_form::user_list(param(r, "users"));
    if (!users) return fail("卡機或人員無效");
    return *users;
  }
  std::vector<std::uint32_t> out;
  // The inner join drops user_roveva rows whose user no longer exists in users.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.user_no FROM user_roveva a JOIN users u ON "
                                        "u.user_no=a.user_no ORDER BY a.user_no"));
  VEKO_TRY(st.each_row(
      [&](db::Statement& row) { out.push_back(static_cast<std::uint32_t>(row.int64(0))); }));
  // The same limits that user_list puts on a typed list; 5000 people pass and 5001 are refused,
  // not cut short.
  if (out.empty() || out.size() > jobs_form::kMaxUsers) return fail("卡機或人員無效");
  return out;
}

// Applies people to one named controller, whether or not it is a saved target. The pending_only
// branch must come before device_persons, because such a request may carry no users and would be
// refused there.
ApiResponse apply_device(const ApiRequest& r) {
  const std::string key = param(r, "device");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  if (param(r, "pending_only") == "1") return sync_pending_only(r, *conn, key);
  auto users = device_persons(*conn, r);
  if (!users) return message(false, users.error().message);
  if (key.empty()) return message(false, "卡機或人員無效");
  const bool all = param(r, "all") == "1";
  // "all" is tested before the count, so a full re-check that finds one person is still recorded
  // as a re-check. The same text goes to the job and to the audit entry.
  const std::string detail = all                  ? fmt::format("重新核對一台卡機：{} 位", users->size())
                             : users->size() == 1 ? fmt::format("套用到一台卡機：#{}", users->front())
                                                  : fmt::format("套用到一台卡機：{} 位", users->size());
  auto job = event::create_person_apply_job(*conn, r.session.id, key, *users, detail);
  if (!job) return message(false, job.error().message);
  (void)auth::write_audit(*conn, r.session.id, "apply_device", key, detail);
  const char* msg = job->offline > 0   ? "卡機離線，恢復連線後請再按「同步卡機」。"
                    : job->queued == 0 ? "已在套用中，沒有重複排入。"
                                       : "正在套用到這台卡機。";
  return json_answer("200 OK", event::apply_job_answer_json(*job, msg));
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes, which have the bit pattern
// 10xxxxxx. "卡機" takes 6 bytes and counts as 2.
std::size_t utf8_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Creates a job for the listed people with neither of the two optional arguments that follow them;
// retry_job uses the first of these to narrow the job to certain person and controller pairs.
ApiResponse create_job(const ApiRequest& r) {
  auto users = jobs_form::user_list(param(r, "users"));
  if (!users) return message(false, "人員清單無效");
  std::string label = param(r, "label");
  // A label of 81 characters or more is replaced by the default, not shortened. Measuring in
  // characters gives Chinese labels the same room as English ones.
  if (label.empty() || utf8_chars(label) > 80) label = "套用至卡機";
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto job = event::create_person_apply_items(*conn, label, r.session.id, *users, std::nullopt,
                                              std::nullopt);
  if (!job) return message(false, job.error().message);
  return json_answer("200 OK",
                     Json{{"ok", true},
                          {"id", *job},
                          {"msg", fmt::format("已建立套用工作 #{}，由主機在背景處理", *job)}}
                         .dump());
}

// Builds a new job from the failed and skipped person items of an old one. The old items are only
// read, so their states stay as they were, and items of other kinds are not retried.
ApiResponse retry_job(const ApiRequest& r) {
  auto id = whole_number(param(r, "id"));
  if (!id) return message(false, "工作編號無效");
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto made = [&]() -> Result<std::optional<std::int64_t>> {
    // The left join keeps items whose controller is retired or gone and marks them with 0 in the
    // third column, so they can be told apart from items that still have a place to go.
    VEKO_TRY_ASSIGN(auto st, conn->prepare("SELECT i.user_no,i.device_key,d.device_key IS NOT NULL "
                                           "FROM apply_items i LEFT JOIN configured_devices d ON "
                                           "d.device_key=i.device_key AND d.retired_at IS NULL "
                                           "WHERE i.job_id=?1 AND i.kind='person' AND i.state IN "
                                           "('failed','skipped') ORDER BY i.id"));
    st.bind_all(*id);
    std::vector<std::uint32_t> users;
    event::PersonDevicePairs filter;
    bool any = false;
    VEKO_TRY(st.each_row([&](db::Statement& row) {
      any = true;
      auto u = static_cast<std::uint32_t>(row.int64(0));
      // A person can have items on several controllers but is listed once. If user 7 failed on A
      // and on B, and B is now retired, users holds 7 and the filter holds only the pair 7 and A.
      if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
      if (row.int64(2) != 0) filter.emplace(u, row.text(1));
    }));
    // An empty optional means that nothing matched, which is not a database error; the caller
    // gives it its own message.
    if (!any) return std::optional<std::int64_t>{};
    VEKO_TRY_ASSIGN(std::int64_t job,
                    event::create_person_apply_items(*conn, fmt::format("重試工作 #{}", *id),
                                                     r.session.id, users, filter, std::nullopt));
    return std::optional<std::int64_t>(job);
  }();
  if (!made) return message(false, made.error().message);
  if (!*made) return message(false, "沒有失敗或跳過的項目");
  return json_answer("200 OK", Json{{"ok", true},
                                    {"id", **made},
                                    {"msg", fmt::format("已建立重試工作 #{}", **made)}}
                                   .dump());
}

// Deletes finished jobs and their items, for administrators or holders of the "roveva" permission.
// This refusal is sent as 403, while the other failures in these routes are answered with 200 and
// ok set to false.
ApiResponse clear_terminal(const ApiRequest& r) {
  if (r.session.role != "admin" && !auth::contains(r.session.permissions, "roveva"))
    return json_answer("403 Forbidden", json_message(false, "需要管理者權限"));
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto cleared = [&]() -> Result<std::size_t> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    std::vector<std::int64_t> jobs;
    {
      // A job qualifies when none of its items is outside the five final states. One queued,
      // paused or review item keeps the whole job, while a job with no items at all qualifies too.
      VEKO_TRY_ASSIGN(auto st, conn->prepare(
                                   "SELECT j.id FROM apply_jobs j WHERE NOT EXISTS(SELECT 1 FROM "
                                   "apply_items i WHERE i.job_id=j.id AND i.state NOT IN "
                                   "('verified','failed','skipped','cancelled','resolved')) "
                                   "ORDER BY j.id"));
      // The ids are collected first and the statement ends with its block, so no SELECT is still
      // open on apply_jobs while its rows are deleted.
      VEKO_TRY(st.each_row([&](db::Statement& row) { jobs.push_back(row.int64(0)); }));
    }
    for (std::int64_t id : jobs) {
      // Items go before their job, so no item is left pointing at a deleted job, even between the
      // two statements.
      VEKO_TRY(conn->execute("DELETE FROM apply_items WHERE job_id=?1", id));
      VEKO_TRY(conn->execute("DELETE FROM apply_jobs WHERE id=?1", id));
    }
    VEKO_TRY(tx.commit());
    return jobs.size();
  }();
  if (!cleared) return message(false, cleared.error().message);
  return message(true, fmt::format(
                           "已清除 {} 筆已結束工作紀錄；未完成或待核對工作已保留。", *cleared));
}

}  // namespace

// Picks the handler by method and path. An empty answer means that the request isn't one of these
// routes. GET and POST share the path /api/apply/run: POST starts a run and GET reports on one.
RouteAnswer handle_device_job_routes(const ApiRequest& r) {
  if (r.method == "GET") {
    return device_job_views(r);
  }
  if (r.method != "POST") return std::nullopt;
  if (r.path == "/api/apply/targets") return save_targets(r);
  if (r.path == "/api/apply/run") return run_apply(r);
  if (r.path == "/api/apply/person") return apply_persons(r);
  if (r.path == "/api/apply/device") return apply_device(r);
  if (r.path == "/api/jobs/create") return create_job(r);
  if (r.path == "/api/jobs/retry") return retry_job(r);
  if (r.path == "/api/jobs/clear-terminal") return clear_terminal(r);
  return std::nullopt;
}

}  // namespace veko::web
