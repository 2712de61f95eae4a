/*
 * Offers each people request to a chain of route groups in turn; the first answer ends the search.
 * Batch deletion is carried out here in two steps that meet in the pending_user_deletes table. The
 * first queues people under a shared token with a due time and removes no user rows itself; the
 * undo deletes the queue rows that carry the token. Both open their own connection and write an
 * audit row after the change.
 */
#include "web/routes/people.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <random>

#include "auth/audit.h"
#include "clock/clock.h"
#include "db/open.h"
#include "db/people.h"
#include "people/person_delete.h"
#include "people/person_form.h"
#include "people/person_save.h"
#include "people/upload_attempts.h"
#include "web/routes/people_internal.h"

namespace veko::web {
namespace {

using namespace people_routes;

constexpr std::int64_t kMaxBatch = 65535;
// Used for the stored due time and for the seconds in the reply, so the two agree.
constexpr std::int64_t kUndoSeconds = 10;

// The SplitMix64 step. It is one-to-one, so different inputs never give the same output.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The token is the time in hex followed by a mixed value, also in hex; a time of 1000 starts it
// with 3e8.
std::string undo_token(std::int64_t now_seconds) {
  // Drawn once per process; each draw gives 32 bits, so two fill the key. Tokens survive a restart
  // because the undo compares stored text and never recomputes them.
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  // The counter keeps two batches of the same instant apart.
  static std::atomic<std::uint64_t> counter{0};
  const auto nanos = static_cast<std::uint64_t>(clock().now_unix_ms()) * 1000000u;
  return fmt::format("{:x}{:x}", now_seconds, mix64(key ^ mix64(nanos + counter.fetch_add(1))));
}

ApiResponse batch_delete(const ApiRequest& r) {
  const auto form = parse_query(r.body);
  auto it = form.find("user_nos");
  auto list = it == form.end() ? std::nullopt : user_no_list(it->second);
  if (!list || list->empty() || static_cast<std::int64_t>(list->size()) > kMaxBatch)
    return refusal("沒有選取人員");
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  const std::int64_t now = people::unix_now_seconds();
  const std::string token = undo_token(now);
  std::vector<std::int64_t> queued;
  // A lambda, so that the TRY macros can leave early with an error. Leaving comes before the
  // commit, so a batch is never committed in part.
  auto work = [&]() -> Result<void> {
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(*conn, db::TxMode::Immediate));
    for (std::int64_t user_no : *list) {
      VEKO_TRY_ASSIGN(
          bool exists,
          conn->query_value<bool>("SELECT EXISTS(SELECT 1 FROM users WHERE user_no=?1)", user_no));
      // Unknown numbers are skipped, but one person who may not be deleted fails the whole batch.
      if (!exists) continue;
      VEKO_TRY(db::check_user_delete_allowed(*conn, user_no));
      VEKO_TRY_ASSIGN(
          int added,
          conn->execute("INSERT OR IGNORE INTO pending_user_deletes(user_no,token,due_at,"
                        "actor_id,actor) VALUES(?1,?2,?3,?4,?5)",
                        user_no, token, now + kUndoSeconds, r.session.id, r.session.username));
      // An ignored insert adds 0 rows and leaves the existing row's token and due time alone. Such
      // a person is left out of the reply, since this token cannot undo that row.
      if (added > 0) queued.push_back(user_no);
    }
    // The commit comes before the audit row, whose result is dropped, so the queue stands even if
    // auditing fails.
    VEKO_TRY(tx.commit());
    return {};
  };
  if (auto done = work(); !done) return refusal(done.error().message);
  (void)auth::write_audit(*conn, r.session.id, "user_delete_batch_request",
                          fmt::format("{} 位", queued.size()), "pending");
  std::string nos;
  for (auto n : queued) {
    if (!nos.empty()) nos += ',';
    nos += std::to_string(n);
  }
  // If every number was skipped, the reply is still ok, with count 0 and an empty list.
  return ok_json(
      fmt::format("{{\"ok\":true,\"token\":\"{}\",\"count\":{},\"user_nos\":[{}],\"seconds\":{},"
                  "\"msg\":\"{}\"}}",
                  token, queued.size(), nos, kUndoSeconds,
                  json_escape(fmt::format("已刪除 {} 位", queued.size()))));
}

ApiResponse batch_delete_undo(const ApiRequest& r) {
  const auto form = parse_query(r.body);
  auto it = form.find("token");
  const std::string token = it == form.end() ? std::string() : it->second;
  auto conn = db::open_database(r.database_path);
  if (!conn) return refusal(conn.error().message);
  auto removed = conn->execute("DELETE FROM pending_user_deletes WHERE token=?1", token);
  if (!removed) return refusal(removed.error().message);
  // The presence of the rows decides, not the clock; an unknown token gets the same answer.
  if (*removed == 0) return refusal("已經刪除，無法復原");
  (void)auth::write_audit(*conn, r.session.id, "user_delete_batch_undo",
                          fmt::format("{} 位", *removed), "restored");
  return ok_json(fmt::format("{{\"ok\":true,\"count\":{},\"msg\":\"{}\"}}", *removed,
                             json_escape(fmt::format("已復原 {} 位", *removed))));
}

}  // namespace

RouteAnswer handle_people_routes(const ApiRequest& r) {
  people::install_upload_states();
  // photo_and_login treats whatever is not GET as a write, so other methods must be kept away from
  // it.
  if (r.method == "GET" || r.method == "POST")
    if (auto answer = photo_and_login(r)) return answer;
  if (auto list = people_lists(r)) return list;
  if (auto org = hr_organization(r)) return org;
  if (auto cards = card_and_enrolment(r)) return cards;
  if (auto files = people_import_files(r)) return files;
  if (auto exported = people_export(r)) return exported;
  // The groups above see every method; from here on only POST is served.
  if (r.method == "GET") return std::nullopt;
  if (r.method != "POST") return std::nullopt;
  if (r.path == "/api/users/batch-delete") return batch_delete(r);
  if (r.path == "/api/users/batch-delete/undo") return batch_delete_undo(r);
  if (r.path == "/api/user/copy-range") return copy_range(r);
  if (r.path == "/api/users/batch-hr") return batch_hr(r);
  if (r.path == "/api/users/batch-roveva") return batch_roveva(r);
  if (auto hr = hr_write(r)) return hr;
  if (auto device = single_person_device(r)) return device;
  if (r.path == "/api/user/save")
    return ok_json(people::save_person(r.database_path, parse_query(r.body), r.session.username));
  if (r.path == "/api/user/delete")
    return ok_json(people::delete_person_now(r.database_path, parse_query(r.body)));
  return std::nullopt;
}

}  // namespace veko::web
