/*
 * Answers requests below /api/fingerprint/ with database listings, queued job items or, for the
 * direct copy, an exchange with two controllers inside the request. GET listings read through the
 * caller's connection. POST requests are looked up in kPosts and run by with_connection on a
 * connection of their own, where a refusal becomes an answer with ok false. Capture and copy
 * batches commit the job, its items and the audit row together before they wake the dispatcher.
 * Read-back, cancel and vault delete act on rows according to the item states.
 */
#include "web/routes/fingerprint_routes.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/audit.h"
#include "core/device_key.h"
#include "db/open.h"
#include "event/fingerprint_jobs.h"
#include "server/fingerprint.h"
#include "server/operations.h"
#include "server/registry.h"
#include "web/routes/device_params.h"
#include "web/routes/fingerprint_checks.h"

namespace veko::web {
namespace {

using nlohmann::ordered_json;

ApiResponse message(bool ok, std::string_view text) {
  return json_answer("200 OK", json_message(ok, text));
}

// The whole text must be one number of type T: "12a", " 12", an empty text and a value too large
// for T all give none. "-5" is read for std::int64_t but refused for std::uint32_t.
template <class T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// ---- the three lists and the controller list ----

ApiResponse devices(const ApiRequest& r) {
  auto active = server::list_active_devices(r.connection);
  if (!active) return db_error_response(std::unexpected(active.error()));
  const auto offline = offline_device_keys(r.connection);
  // One slot per controller exists before the first thread starts, so each thread writes only
  // rows[i], the vector never moves and no lock is needed. The answer keeps the order of the
  // active list whichever read ends first.
  std::vector<ordered_json> rows(active->size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < active->size(); ++i) {
    const std::string key = device_key((*active)[i].address, (*active)[i].node);
    if (offline.count(key)) {
      rows[i] = {{"device", key}, {"ctrl_type", nullptr}, {"mode", "卡機離線，未讀取"}, {"supported", false}};
      continue;
    }
    // i and key are copied because the loop changes them while the thread runs; the rest is used
    // by reference, which holds because the threads are joined before this method returns. Each
    // thread opens its own connection, so the request's connection is not shared between threads.
    readers.emplace_back([&, i, key] {
      auto conn = db::open_database(r.database_path);
      if (!conn) return;
      auto mode = read_fingerprint_mode(*conn, key, (*active)[i].address, (*active)[i].node);
      // ctrl_type null marks a mode that could not be read, as against a known mode that is not
      // the fingerprint one; only mode 1 counts as supported.
      if (!mode)
        rows[i] = {{"device", key}, {"ctrl_type", nullptr}, {"mode", "無法判定"}, {"supported", false}};
      else
        rows[i] = {{"device", key}, {"ctrl_type", *mode}, {"mode", uart2_name(static_cast<std::uint8_t>(*mode))}, {"supported", *mode == 1}};
    });
  }
  for (auto& t : readers) t.join();
  return json_answer("200 OK", ordered_json{{"ok", true}, {"devices", rows}}.dump());
}

Result<std::string> vault_json(db::Connection& conn) {
  // The left join keeps a template whose person no longer exists: the name is then empty and the
  // card compares as 0. Card number and template bytes stay out of the answer, which carries the
  // match flag and the record lengths.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT v.user_no,COALESCE(u.name,''),v.card_tag,v.source_device,"
                                        "v.record_lengths,v.updated_at,COALESCE(u.card_tag,0)=v.card_tag FROM "
                                        "biometric_vault v LEFT JOIN users u ON u.user_no=v.user_no ORDER BY "
                                        "u.name,v.user_no"));
  ordered_json list = ordered_json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    list.push_back({{"user_no", s.int64(0)}, {"name", s.text(1)}, {"card_tag_matches", s.int64(6) != 0},
                    {"source", s.text(3)}, {"record_lengths", s.text(4)}, {"updated_at", s.text(5)}});
  }));
  return ordered_json{{"ok", true}, {"templates", std::move(list)}}.dump();
}

Result<std::string> jobs_json(db::Connection& conn) {
  // Lists the 50 newest jobs and also jobs of whatever age that still have an item outside
  // verified, skipped and cancelled, so an old batch with a failed item stays in view. Cancelled
  // items have no count of their own: 5 items, 3 verified and 2 cancelled, give total 5, success 3
  // and 0 elsewhere.
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT j.id,j.mode,j.source_device,j.label,j.created_at,COUNT(i.id),"
                   "SUM(i.state='verified'),SUM(i.state='skipped'),SUM(i.state='failed'),SUM(i.state='review'),"
                   "SUM(i.state='paused'),SUM(i.state IN ('queued','running','reconcile_queued')) FROM "
                   "fingerprint_jobs j LEFT JOIN fingerprint_job_items i ON i.job_id=j.id WHERE j.id IN "
                   "(SELECT job_id FROM fingerprint_job_items WHERE state NOT IN ('verified','skipped','cancelled')) "
                   "OR j.id IN (SELECT id FROM fingerprint_jobs ORDER BY id DESC LIMIT 50) "
                   "GROUP BY j.id ORDER BY j.id DESC"));
  ordered_json jobs = ordered_json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    jobs.push_back({{"id", s.int64(0)},      {"mode", s.text(1)},    {"source", s.text(2)},
                    {"label", s.text(3)},    {"created_at", s.text(4)}, {"total", s.int64(5)},
                    {"success", s.int64(6)}, {"skipped", s.int64(7)}, {"failed", s.int64(8)},
                    {"review", s.int64(9)},  {"paused", s.int64(10)}, {"active", s.int64(11)}});
  }));
  return ordered_json{{"ok", true}, {"jobs", std::move(jobs)}}.dump();
}

Result<std::string> items_json(db::Connection& conn, QueryMap& q) {
  auto id = number<std::int64_t>(q["id"]);
  if (!id) return fail("批次編號無效");
  VEKO_TRY_ASSIGN(std::int64_t exists, conn.query_value<std::int64_t>(
                                           "SELECT COUNT(*) FROM fingerprint_jobs WHERE id=?1", *id));
  if (exists == 0) return fail("找不到這個批次");
  // Paging values are corrected, not refused: offset -5 becomes 0, limit 9999 becomes 500, limit 0
  // becomes 1 and an unreadable limit becomes 200.
  const std::int64_t offset = std::max<std::int64_t>(0, number<std::int64_t>(q["offset"]).value_or(0));
  const std::int64_t limit = std::clamp<std::int64_t>(number<std::int64_t>(q["limit"]).value_or(200), 1, 500);
  VEKO_TRY_ASSIGN(std::int64_t total, conn.query_value<std::int64_t>(
                                          "SELECT COUNT(*) FROM fingerprint_job_items WHERE job_id=?1", *id));
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT i.id,i.user_no,COALESCE(u.name,''),i.target_device,i.state,i.msg,"
                                        "i.updated_at FROM fingerprint_job_items i LEFT JOIN users u ON "
                                        "u.user_no=i.user_no WHERE i.job_id=?1 ORDER BY i.id LIMIT ?2 OFFSET ?3"));
  st.bind_all(*id, limit, offset);
  ordered_json items = ordered_json::array();
  VEKO_TRY(st.each_row([&](db::Statement& s) {
    items.push_back({{"id", s.int64(0)},    {"user_no", s.int64(1)}, {"name", s.text(2)}, {"target", s.text(3)},
                     {"state", s.text(4)}, {"msg", s.text(5)},      {"updated_at", s.text(6)}});
  }));
  return ordered_json{{"ok", true}, {"total", total}, {"items", std::move(items)}}.dump();
}

// ---- jobs ----

Result<std::optional<std::int64_t>> first_with_open_item(db::Connection& conn, const std::vector<std::int64_t>& users,
                                                         std::string_view extra) {
  // Gives the first person in list order, so the caller can name one position in its refusal. The
  // person is bound, but extra becomes part of the SQL text: pass constant text only, never a form
  // value.
  for (std::int64_t u : users) {
    VEKO_TRY_ASSIGN(bool open, conn.query_value<bool>(
                                   fmt::format("SELECT EXISTS(SELECT 1 FROM fingerprint_job_items i JOIN "
                                               "fingerprint_jobs j ON j.id=i.job_id WHERE i.user_no=?1 AND "
                                               "i.state IN {}{})",
                                               kOpenItemStates, extra),
                                   u));
    if (open) return std::optional(u);
  }
  return std::optional<std::int64_t>{};
}

Result<std::string> capture_in(db::Connection& conn, const QueryMap& form, std::int64_t actor) {
  const std::string source = form.count("source") ? form.at("source") : "";
  VEKO_TRY_ASSIGN(auto users, person_list_of(form));
  VEKO_TRY(check_person_list(users));
  VEKO_TRY(check_fingerprint_controller(conn, source));
  // Begun only after the controller check, so that the write lock is not held during it. Immediate
  // takes the write lock now: no other connection can add an open item between the search below
  // and the insert.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(auto busy, first_with_open_item(conn, users, ""));
  if (busy) return fail(fmt::format("位置 #{} 有尚未完成的指紋批次；請先處理既有工作", *busy));
  VEKO_TRY_ASSIGN(std::int64_t job, create_fingerprint_job(conn, "capture", source, {source}, users, actor));
  VEKO_TRY(auth::write_audit(conn, actor, "fingerprint_capture", source,
                             fmt::format("job={};people={}", job, users.size())));
  VEKO_TRY(tx.commit());
  // Before the commit the rows are invisible to other connections, so an earlier wake could find
  // nothing to do.
  event::wake_fingerprint_dispatcher();
  return ordered_json{{"ok", true}, {"id", job}, {"msg", fmt::format("已建立來源讀取與保存工作：{} 位人員", users.size())}}
      .dump();
}

// The reason a person's items of a new copy batch are skipped, if any.
Result<std::optional<std::string>> copy_skip(db::Connection& conn, std::int64_t u) {
  // A missing person, a person without a card and a card outside 1 to 4294967294 share one reason;
  // COALESCE turns a null card into 0, which fails the lower bound.
  VEKO_TRY_ASSIGN(auto card, conn.query_optional<std::int64_t>("SELECT COALESCE(card_tag,0) FROM users WHERE user_no=?1", u));
  if (!card || *card < 1 || *card > 4294967294LL) return std::optional<std::string>("人員沒有有效卡號，未派送");
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT card_tag,length(template_blob) FROM biometric_vault WHERE user_no=?1"));
  st.bind_all(u);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>("尚未保存來源範本");
  // A template belongs to the card it was saved with: card 5001 on the person and 4000 in the
  // vault means the template is not sent until it has been read again.
  if (st.int64(0) != *card) return std::optional<std::string>("卡號已變更，請重新讀取來源範本");
  if (st.int64(1) == 0) return std::optional<std::string>("保存的指紋範本為空");
  return std::optional<std::string>{};
}

Result<std::string> batch_create_in(db::Connection& conn, const QueryMap& form, std::int64_t actor) {
  VEKO_TRY_ASSIGN(auto users, person_list_of(form));
  VEKO_TRY_ASSIGN(auto targets, target_list_of(form));
  // Runs before the transaction. An error refuses the batch, but the issues it lists are not
  // looked at here; they go back to the client beside the new job id.
  VEKO_TRY_ASSIGN(std::string preflight, fingerprint_preflight(conn, targets, users));
  // One immediate transaction holds the job, its items, the skips and the audit row.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // Only open captures matter here, because the template to be sent is still being read; open
  // copies are left to create_fingerprint_job, which refuses by person and target.
  VEKO_TRY_ASSIGN(auto reading, first_with_open_item(conn, users, " AND j.mode='capture'"));
  if (reading) return fail(fmt::format("位置 #{} 的來源範本仍在讀取；請等讀取保存完成後再派送", *reading));
  std::vector<std::pair<std::int64_t, std::string>> skips;
  for (std::int64_t u : users) {
    VEKO_TRY_ASSIGN(auto skip, copy_skip(conn, u));
    if (skip) skips.emplace_back(u, *skip);
  }
  if (skips.size() == users.size()) return fail("沒有可派送項目；請先保存範本並確認人員卡號");
  VEKO_TRY_ASSIGN(std::int64_t job, create_fingerprint_job(conn, "copy", "本機保存範本", targets, users, actor));
  // The job was created with the skipped people too, so the batch shows why they got nothing. Each
  // skip marks that person's items for all targets: with 2 targets, 2 rows. As this precedes the
  // commit, other connections do not see these items as queued.
  for (const auto& [u, msg] : skips)
    VEKO_TRY(conn.execute("UPDATE fingerprint_job_items SET state='skipped',msg=?1 WHERE job_id=?2 AND user_no=?3",
                          msg, job, u));
  VEKO_TRY(auth::write_audit(conn, actor, "fingerprint_batch_create", "vault",
                             fmt::format("job={};people={};targets={}", job, users.size(), targets.size())));
  VEKO_TRY(tx.commit());
  event::wake_fingerprint_dispatcher();
  return ordered_json{{"ok", true}, {"id", job}, {"msg", "批次已建立並開始"},
                      {"preflight", ordered_json::parse(preflight)}}
      .dump();
}

// Opens the request's own connection and answers the work's JSON or its refusal.
ApiResponse with_connection(const ApiRequest& r, Result<std::string> (*work)(db::Connection&, const QueryMap&,
                                                                             std::int64_t)) {
  auto conn = db::open_database(r.database_path);
  if (!conn) return message(false, conn.error().message);
  auto body = work(*conn, parse_query(r.body), r.session.id);
  if (!body) return message(false, body.error().message);
  return json_answer("200 OK", std::move(*body));
}

Result<std::string> preflight_in(db::Connection& conn, const QueryMap& form, std::int64_t) {
  VEKO_TRY_ASSIGN(auto users, person_list_of(form));
  VEKO_TRY_ASSIGN(auto targets, target_list_of(form));
  return fingerprint_preflight(conn, targets, users);
}

Result<std::string> reconcile_in(db::Connection& conn, const QueryMap& form, std::int64_t actor) {
  auto id = number<std::int64_t>(form.count("id") ? form.at("id") : "");
  if (!id) return fail("批次編號無效");
  // Queued, running, verified and cancelled items keep their state, so asking twice does not
  // disturb a read-back that is already waiting.
  VEKO_TRY_ASSIGN(int n, conn.execute("UPDATE fingerprint_job_items SET state='reconcile_queued',msg='正在讀回確認；"
                                      "不會盲目重送',updated_at=datetime('now') WHERE job_id=?1 AND state IN "
                                      "('review','failed','skipped','paused')",
                                      *id));
  // Zero rows covers an unknown batch id as well as a batch with nothing to read back; the
  // dispatcher is not woken then.
  if (n == 0) return fail("沒有需要重新讀回的項目");
  event::wake_fingerprint_dispatcher();
  (void)auth::write_audit(conn, actor, "fingerprint_batch_reconcile", std::to_string(*id), fmt::format("items={}", n));
  return ordered_json{{"ok", true}, {"msg", fmt::format("已排入 {} 筆讀回確認；核對為空的目標才會安全重試", n)}, {"id", *id}}
      .dump();
}

Result<std::string> cancel_in(db::Connection& conn, const QueryMap& form, std::int64_t actor) {
  auto id = number<std::int64_t>(form.count("id") ? form.at("id") : "");
  if (!id) return fail("批次編號無效");
  // Running, reconcile_queued and review items stay as they are, because something may already
  // have reached the controller. Cancelling nothing is still a success, with a count of 0.
  VEKO_TRY_ASSIGN(int n, conn.execute("UPDATE fingerprint_job_items SET state='cancelled',msg='已取消，未傳送',"
                                      "updated_at=datetime('now') WHERE job_id=?1 AND state IN ('queued','paused')",
                                      *id));
  (void)auth::write_audit(conn, actor, "fingerprint_batch_cancel", std::to_string(*id), fmt::format("items={}", n));
  return json_message(true, fmt::format("已取消 {} 筆尚未送出的項目", n));
}

Result<std::string> vault_delete_in(db::Connection& conn, const QueryMap& form, std::int64_t actor) {
  auto user_no = number<std::uint32_t>(form.count("user_no") ? form.at("user_no") : "");
  if (!user_no) return fail("用戶位置無效");
  // Open work of whatever mode blocks the delete, so that no waiting copy loses the template it
  // was created for.
  VEKO_TRY_ASSIGN(auto busy, first_with_open_item(conn, {*user_no}, ""));
  if (busy) return fail("此人員有未完成批次，完成或取消後才能刪除");
  VEKO_TRY_ASSIGN(int n, conn.execute("DELETE FROM biometric_vault WHERE user_no=?1", *user_no));
  if (n == 0) return fail("找不到保存的範本");
  (void)auth::write_audit(conn, actor, "fingerprint_vault_delete", std::to_string(*user_no), "deleted");
  return json_message(true, fmt::format("已刪除位置 #{} 的保存範本", *user_no));
}

// ---- direct copy ----

std::optional<server::ActiveDevice> active_device(db::Connection& conn, std::string_view key) {
  auto active = server::list_active_devices(conn);
  if (!active) return std::nullopt;
  for (const auto& d : *active)
    if (device_key(d.address, d.node) == key) return d;
  return std::nullopt;
}

// Reads a single record at the position; an empty result gives 0, while a failed read gives the
// caller's refusal text. The caller must have checked position against 65535, as the cast keeps
// only the low 16 bits.
Result<std::uint32_t> position_card(const server::ActiveDevice& d, std::uint32_t position, std::string_view refusal) {
  auto users = server::read_users_e_locked(d.address, d.node, static_cast<std::uint16_t>(position), 1);
  if (!users) return fail(std::string(refusal));
  return users->empty() ? 0 : users->front().card_tag;
}

Result<std::string> copy_in(db::Connection& conn, const QueryMap& form, std::int64_t) {
  auto text = [&](const char* k) { return form.count(k) ? form.at(k) : std::string(); };
  auto source_user = number<std::uint32_t>(text("source_user"));
  if (!source_user) return fail("來源位置無效");
  auto target_user = number<std::uint32_t>(text("target_user"));
  if (!target_user) return fail("目標位置無效");
  auto source = active_device(conn, text("source_device"));
  if (!source) return fail("來源卡機不在使用中設備清單");
  auto target = active_device(conn, text("target_device"));
  if (!target) return fail("目標卡機不在使用中設備清單");
  if (*source_user != *target_user) return fail("來源與目標必須是同一用戶位置；請先同步人員資料");
  if (text("source_device") == text("target_device")) return fail("來源與目標卡機相同；請選另一台相容指紋機");
  // Needed before position_card: position 65536 would be cast to 0 there.
  if (*source_user > 65535) return fail("用戶位置超出範圍");
  VEKO_TRY_ASSIGN(std::uint32_t source_card, position_card(*source, *source_user, "無法讀取來源人員資料；未複製"));
  VEKO_TRY_ASSIGN(std::uint32_t target_card, position_card(*target, *target_user, "無法讀取目標人員資料；未複製"));
  // The target needs no range test of its own, because it must equal the source card in the next
  // check.
  if (source_card == 0 || source_card == 4294967295U) return fail("來源位置尚無有效人員卡號；未複製");
  if (target_card != source_card) return fail("目標位置的人員資料尚未同步或卡號不符；先同步同一人員資料");
  auto lengths = server::copy_fingerprint(source->address, source->node, *source_user, target->address, target->node,
                                          *target_user);
  if (!lengths) return fail(fmt::format("指紋複製未完成：{}", lengths.error().message));
  return ordered_json{{"ok", true}, {"msg", "已複製並逐位元組讀回核對相符"}, {"templates", lengths->size()},
                      {"record_lengths", *lengths}}
      .dump();
}

ApiResponse listing(const ApiRequest& r) {
  QueryMap q = parse_query(r.query);
  if (r.path == "/api/fingerprint/vault") return db_error_response(vault_json(r.connection));
  if (r.path == "/api/fingerprint/batch/jobs") return db_error_response(jobs_json(r.connection));
  // Whatever is not one of the two paths above is taken as the item list, so
  // handle_fingerprint_routes must let only these three paths through.
  auto items = items_json(r.connection, q);
  if (!items) return db_error_response(std::unexpected(items.error()));
  return json_answer("200 OK", std::move(*items));
}

using Work = Result<std::string> (*)(db::Connection&, const QueryMap&, std::int64_t);
struct PostRoute {
  std::string_view path;
  Work work;
};

constexpr PostRoute kPosts[] = {
    {"/api/fingerprint/capture", capture_in},          {"/api/fingerprint/batch/preflight", preflight_in},
    {"/api/fingerprint/batch/create", batch_create_in}, {"/api/fingerprint/batch/reconcile", reconcile_in},
    {"/api/fingerprint/batch/cancel", cancel_in},       {"/api/fingerprint/vault/delete", vault_delete_in},
    {"/api/fingerprint/copy", copy_in},
};

}  // namespace

// An unknown path below the prefix, or a known one with the wrong method, gives nothing instead of
// an error answer, which leaves the reply to the caller.
RouteAnswer handle_fingerprint_routes(const ApiRequest& r) {
  if (!r.path.starts_with("/api/fingerprint/")) return std::nullopt;
  if (r.method == "GET") {
    if (r.path == "/api/fingerprint/devices") return devices(r);
    if (r.path == "/api/fingerprint/vault" || r.path == "/api/fingerprint/batch/jobs" ||
        r.path == "/api/fingerprint/batch/items")
      return listing(r);
    return std::nullopt;
  }
  if (r.method == "POST")
    for (const auto& p : kPosts)
      if (p.path == r.path) return with_connection(r, p.work);
  return std::nullopt;
}

// jobs_json has internal linkage; this gives other files the same text as the batch list route.
Result<std::string> fingerprint_jobs_json(db::Connection& conn) { return jobs_json(conn); }

}  // namespace veko::web
