#include "todos/inputs.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "clock/datetime_text.h"
#include "attendance_requests/leave_list.h"
#include "event/apply_listing.h"
#include "event/collection_status.h"
#include "punch_export/answers.h"
#include "todos/json_read.h"
#include "todos/sources.h"

namespace veko::todos {

using nlohmann::json;

namespace {

// Parsing with exceptions switched off gives a discarded value for malformed text, which becomes a
// failure text here instead of a throw.
InputResult from_text(Result<std::string> text) {
  if (!text) return std::unexpected(text.error().message);
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(std::string("讀取失敗"));
  return v;
}

// An empty source is not an error at this level: it gives a normal value with "ok":false, and
// accept_input later turns that into a failure text.
template <class F, class... A>
InputResult from_source(const F& source, A&&... args) {
  if (!source) return json::parse(kNotYetProvided);
  return from_text(source(std::forward<A>(args)...));
}

InputResult from_db(Result<json> v) {
  if (!v) return std::unexpected(v.error().message);
  return std::move(*v);
}

// Groups people in a single pass, which works only because the query orders by pin and so puts
// equal PINs side by side. A pin of 0 or NULL fails pin<>0 and is left out. The PIN itself is not
// part of the answer.
Result<json> duplicate_pins(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT pin,user_no,COALESCE(name,'') FROM users WHERE pin<>0 AND pin IN "
                                        "(SELECT pin FROM users WHERE pin<>0 GROUP BY pin HAVING COUNT(*)>1) "
                                        "ORDER BY pin,user_no"));
  json groups = json::array();
  std::optional<std::int64_t> last;
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    // last is empty at the first row, so that row opens a group as well; pins 5, 5, 9, 9 give two
    // groups of two people.
    if (last != s.int64(0)) groups.push_back(json{{"people", json::array()}});
    last = s.int64(0);
    groups.back()["people"].push_back(json{{"user_no", s.int64(1)}, {"name", s.text(2)}});
  }));
  return json{{"ok", true}, {"groups", std::move(groups)}};
}

Result<json> person_list(db::Connection& conn, std::string_view sql) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare(sql));
  json out = json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) { out.push_back(json{{"user_no", s.int64(0)}, {"name", s.text(1)}}); }));
  return out;
}

Result<json> people_tidy_up(db::Connection& conn) {
  VEKO_TRY_ASSIGN(json pin_missing,
                  person_list(conn, "SELECT u.user_no,COALESCE(u.name,'') FROM users u JOIN user_roveva a ON "
                                    "a.user_no=u.user_no WHERE a.mode=3 AND COALESCE(u.pin,0)=0 AND "
                                    "u.employment_status!='inactive' ORDER BY u.user_no"));
  VEKO_TRY_ASSIGN(json card_dropped,
                  person_list(conn, "SELECT u.user_no,COALESCE(u.name,'') FROM legacy_card_dropped d JOIN users u ON "
                                    "u.user_no=d.user_no WHERE COALESCE(u.card_tag,0)=0 AND "
                                    "u.employment_status!='inactive' ORDER BY u.user_no"));
  // A switchover_done_at with a non-empty value makes this 0. A missing key, a NULL and an empty
  // value all count as not done, and then the two leftover counts are added: 2 unconfirmed retired
  // devices and 1 unbound controller give 3.
  VEKO_TRY_ASSIGN(std::int64_t switch_pending,
                  conn.query_value<std::int64_t>(
                      "SELECT CASE WHEN EXISTS(SELECT 1 FROM app_settings WHERE key='switchover_done_at' AND "
                      "COALESCE(value,'')<>'') THEN 0 ELSE (SELECT COUNT(*) FROM configured_devices WHERE "
                      "retired_at IS NOT NULL AND model_confirmed=0)+(SELECT COUNT(*) FROM "
                      "legacy_unbound_controllers) END"));
  return json{{"ok", true},
              {"pin_missing", std::move(pin_missing)},
              {"card_dropped", std::move(card_dropped)},
              {"switch_pending", switch_pending}};
}

// Answers two independent lists: how many people per device still have an unverified clear, and
// which devices have person or clear items queued or running. A device can be in one list without
// the other.
Result<json> pending_clears(db::Connection& conn) {
  json devices = json::array(), busy = json::array();
  {
    // DISTINCT counts people, not rows: three open rows of one person on a device give 1.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT device_key,COUNT(DISTINCT user_no) FROM pending_clear WHERE "
                                          "state!='verified' GROUP BY device_key"));
    VEKO_TRY(st.each_row(
        [&](db::Statement& s) { devices.push_back(json{{"device", s.text(0)}, {"count", s.int64(1)}}); }));
  }
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT DISTINCT device_key FROM apply_items WHERE state IN "
                                        "('queued','running') AND kind IN ('person','clear')"));
  VEKO_TRY(st.each_row([&](db::Statement& s) { busy.push_back(s.text(0)); }));
  return json{{"ok", true}, {"devices", std::move(devices)}, {"busy", std::move(busy)}};
}

// Each state the item query of count_apply_items selects must be listed here, as must
// offline_wait. The counters start at 0 from this list, and raising one that is absent would read
// a null as a number and throw.
constexpr const char* kJobCounters[] = {"queued", "running", "review", "failed", "skipped", "paused", "offline_wait"};

// Takes the jobs from the listing, gives each a zeroed set of counters, fills these from
// apply_items, and returns just the jobs with at least one counter above 0.
Result<json> count_apply_items(db::Connection& conn) {
  VEKO_TRY_ASSIGN(std::string listing, event::apply_jobs_json(conn));
  json jobs = json::parse(listing, nullptr, false);
  if (jobs.is_discarded()) return fail("讀取失敗");
  std::map<std::int64_t, json> by_id;
  for (const json& job : json_array_member(jobs, "jobs")) {
    json kept{{"id", json_integer_member(job, "id")}, {"label", json_text_member(job, "label")},
              {"total", json_integer_member(job, "total")}, {"created_at", json_text_member(job, "created_at")}};
    for (const char* c : kJobCounters) kept[c] = 0;
    by_id.emplace(json_integer_member(job, "id"), std::move(kept));
  }
  VEKO_TRY_ASSIGN(auto st,
                  conn.prepare("SELECT job_id,device_key,user_no,kind,COALESCE(lift_to,''),COALESCE(lift_users,''),"
                               "state,msg FROM apply_items WHERE state IN ('queued','running','review','failed',"
                               "'skipped','paused') ORDER BY CASE state WHEN 'review' THEN 6 WHEN 'failed' THEN 5 "
                               "WHEN 'paused' THEN 4 WHEN 'running' THEN 3 WHEN 'queued' THEN 2 ELSE 1 END DESC,"
                               "id DESC"));
  // One count per job, controller, person and slot: the weightiest row wins.
  std::set<std::tuple<std::int64_t, std::string, std::int64_t, std::string>> seen;
  // Rows arrive by weight, then newest first, so the first row of a slot decides its state and
  // later ones are dropped. With a failed "person" row (5) and a queued "clear" row (2) for the
  // same job, controller and person, the job gets failed 1 and queued 0.
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    auto job = by_id.find(s.int64(0));
    // Items whose job is not in the listing have no counters to raise and are passed over.
    if (job == by_id.end()) return;
    const std::string kind = s.text(3);
    // "person" and "clear" share one slot, so they compete for a single count; other kinds are
    // kept apart by kind, lift_to and lift_users.
    const std::string slot =
        kind == "person" || kind == "clear" ? std::string("person_slot") : fmt::format("{}|{}|{}", kind, s.text(4), s.text(5));
    if (!seen.emplace(s.int64(0), s.text(1), s.int64(2), slot).second) return;
    std::string state = s.text(6);
    // Runs after the duplicate check, so only the message of the winning row can turn skipped into
    // offline_wait.
    if (state == "skipped" && s.text(7).starts_with("卡機離線")) state = "offline_wait";
    job->second[state] = job->second[state].get<std::int64_t>() + 1;
  }));
  json out = json::array();
  // Walks the listing again instead of by_id, because the map is ordered by id and would lose the
  // order of the listing.
  for (const json& job : json_array_member(jobs, "jobs")) {
    const json& counted = by_id[json_integer_member(job, "id")];
    bool any = false;
    for (const char* c : kJobCounters) any = any || counted[c].get<std::int64_t>() != 0;
    if (any) out.push_back(counted);
  }
  return json{{"ok", true}, {"jobs", std::move(out)}};
}

// Wraps the roster of one day as a paged answer whose first page holds all rows. One unreadable
// row fails the whole input, so no partial roster is passed on.
InputResult attendance_review(TodoContext& ctx, const TodoInput& in) {
  // Later pages are empty, which lets a caller that reads page after page come to an end; the date
  // is not checked for them.
  if (in.page >= 2) return json{{"ok", true}, {"total", 0}, {"page", in.page}, {"page_size", 1}, {"rows", json::array()}};
  // The length test demands padded dates: 2024-3-5 has 8 characters and is refused.
  if (!parse_ymd(in.date) || in.date.size() != 10) return std::unexpected(std::string("日期格式請使用 YYYY-MM-DD"));
  const auto& source = todo_sources().day_roster;
  if (!source) return json::parse(kNotYetProvided);
  auto texts = source(*ctx.conn, in.date);
  if (!texts) return std::unexpected(texts.error().message);
  json rows = json::array();
  for (const std::string& t : *texts) {
    json row = json::parse(t, nullptr, false);
    if (row.is_discarded()) return std::unexpected(std::string("讀取失敗"));
    rows.push_back(std::move(row));
  }
  // Taken before rows is moved into the answer. An empty roster gives total 0 but page_size 1, so
  // the page size stays positive.
  const std::size_t n = rows.size();
  return json{{"ok", true}, {"total", n}, {"page", 1}, {"page_size", n ? n : 1}, {"rows", std::move(rows)}};
}

// The day serves as both ends of the range. A request_kind other than the two named, including an
// empty one, lists leave requests.
InputResult request_list(db::Connection& conn, const TodoInput& in) {
  const std::string_view day = in.date;
  if (in.request_kind == "correction") return from_source(todo_sources().list_corrections, conn, day, day);
  if (in.request_kind == "overtime") return from_source(todo_sources().list_overtime_requests, conn, day, day);
  return from_text(requests::list_leave_requests(conn, day, day));
}

}  // namespace

InputResult apply_jobs_input(db::Connection& conn) {
  // One snapshot for the listing and the item counts.
  std::optional<db::Transaction> tx;
  // SQLite does not nest BEGIN, so a connection already inside a transaction keeps using that one.
  // Otherwise tx must live until the counting has returned, or listing and items could come from
  // different states of the database.
  if (conn.is_autocommit()) {
    auto begun = db::Transaction::begin(conn, db::TxMode::Deferred);
    if (!begun) return std::unexpected(begun.error().message);
    tx.emplace(std::move(*begun));
  }
  return from_db(count_apply_items(conn));
}

// ctx.conn must be set, as it is dereferenced before the kind is looked at. page matters only to
// approval_queue and attendance_review, date only to network_rejections, attendance_review and
// request_list.
InputResult load_todo_inputs(TodoContext& ctx, const TodoInput& in) {
  db::Connection& conn = *ctx.conn;
  const TodoSources& s = todo_sources();
  switch (in.kind) {
    case InputKind::people_sync: return from_source(s.people_sync_status, conn);
    case InputKind::duplicate_pins: return from_db(duplicate_pins(conn));
    case InputKind::people_tidy_up: return from_db(people_tidy_up(conn));
    case InputKind::pending_clears: return from_db(pending_clears(conn));
    case InputKind::ingestion: return from_text(event::ingestion_status(conn));
    case InputKind::device_status: return from_text(event::transport_monitor_json(conn, 24));
    case InputKind::apply_jobs: return apply_jobs_input(conn);
    case InputKind::fingerprint_jobs: return from_source(s.fingerprint_jobs_json, conn);
    case InputKind::backup: return from_source(s.backup_status, conn);
    case InputKind::update: return from_source(s.update_status, conn);
    case InputKind::punch_export: return from_db(punch_export::auto_export_status_json(conn));
    case InputKind::network_rejections: return network_rejections_input(conn, in.date);
    case InputKind::approval_queue:
      return from_source(s.inbox_item_details, conn, ctx.scope.account_id, in.page, std::string_view("all"));
    case InputKind::attendance_review: return attendance_review(ctx, in);
    case InputKind::own_requests: return own_requests_input(conn, ctx.scope);
    case InputKind::stuck_requests: return from_source(s.stuck_requests, conn);
    case InputKind::request_list: return request_list(conn, in);
  }
  // Reached only by a value outside the enumerators; a new kind needs its own case above.
  return std::unexpected(std::string("讀取失敗"));
}

std::optional<json> accept_input(std::vector<std::string>& failures, std::string_view label, InputResult result) {
  if (!result) {
    failures.push_back(fmt::format("{}：{}", label, result.error()));
    return std::nullopt;
  }
  const json& v = *result;
  // Only a boolean false counts as a refusal. A value without "ok", with an "ok" of another type,
  // or that is no object passes through unchanged. An empty source under label L adds "L：尚未提供" and
  // returns none.
  if (v.is_object() && v.contains("ok") && v["ok"].is_boolean() && !v["ok"].get<bool>()) {
    const std::string msg = v.contains("msg") && v["msg"].is_string() ? v["msg"].get<std::string>() : "讀取失敗";
    failures.push_back(fmt::format("{}：{}", label, msg));
    return std::nullopt;
  }
  return std::move(*result);
}

}  // namespace veko::todos
