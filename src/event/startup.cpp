/*
 * Holds the steps that bring event collection up: starting workers, waiting out an update's
 * probation, deciding the collection hold, repairing queue records, and replaying receipts while
 * starting collectors. The database carries most state between the steps, while the hold decision
 * goes into the shared collection_held() flag. Failures to read the hold state lean towards
 * holding collection, whereas doubts about probation end the wait.
 */
#include "event/startup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "db/open.h"
#include "db/settings.h"
#include "event/launcher.h"
#include "event/receipts.h"
#include "event/services.h"
#include "server/registry.h"

namespace veko::event {
namespace {

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

// True while the probation end lies in the future; any doubt ends the wait.
bool in_probation(const std::string& path) {
  auto conn = db::open_database(path);
  if (!conn) return false;
  auto value = db::read_setting(*conn, "update_probation_until");
  if (!value || !*value) return false;
  const std::string& s = **value;
  std::uint64_t until = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), until);
  // An empty value, trailing text or a number too large for 64 bits counts as no probation.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return false;
  return static_cast<std::uint64_t>(clock().now_unix_seconds()) < until;
}

#define VEKO_REFUSED_RECEIPT                                                                       \
  "state IN ('rejected','isolated','collision','non_event') AND detail IN ('source_mismatch',"     \
  "'frame_length','frame_invalid','response_destination','event_length','event_time_invalid',"     \
  "'parser_version_unknown','not_event','different_raw_same_fields')"
// Needs event_receipts under the alias r. A receipt with one confirmed and one abandoned advance
// qualifies; one with a confirmed and an inflight advance does not, nor does one with no advances.
#define VEKO_REMOVAL_CONFIRMED                                                                        \
  "EXISTS(SELECT 1 FROM queue_advances a WHERE a.receipt_id=r.id AND a.state='confirmed') AND NOT "  \
  "EXISTS(SELECT 1 FROM queue_advances a WHERE a.receipt_id=r.id AND a.state NOT IN ('confirmed','abandoned'))"

// The thread can outlive the caller, so the path is captured by value. The name is captured as a
// bare pointer and must stay valid, as string literals do; Linux limits it to 15 characters.
void spawn_detached(const char* name, ThreadBody body, const std::string& path) {
  std::thread([name, body, path] {
    pthread_setname_np(pthread_self(), name);
    body(path);
  }).detach();
}

std::mutex& pruner_mutex() {
  static std::mutex m;
  return m;
}

std::set<std::string>& pruner_paths() {
  static std::set<std::string> paths;  // guarded by pruner_mutex()
  return paths;
}

}  // namespace

bool start_workers(const std::string& path) {
  const NeighbourServices& s = neighbour_services();
  try {
    const std::pair<const char*, ThreadBody> workers[] = {{"apply-queue", s.recover_apply_queue},
                                                          {"fingerprints", s.recover_fingerprint_jobs},
                                                          {"scheduler", s.run_scheduler},
                                                          {"punch-export", s.auto_export_worker}};
    // A body that is not installed is skipped. If a thread cannot be created, those already
    // started keep running, the pruner is not reached and the result is false.
    for (const auto& [name, body] : workers)
      if (body) spawn_detached(name, body, path);
  } catch (const std::system_error&) {
    return false;
  }
  if (s.snapshot_pruner_loop) {
    std::lock_guard lock(pruner_mutex());
    // The insert succeeds once per path, so a repeated call adds no second pruner for it, while
    // the workers above are started anew on each call. A pruner thread that cannot be created does
    // not change the result.
    if (pruner_paths().insert(path).second) {
      try {
        spawn_detached("cam-pruner", s.snapshot_pruner_loop, path);
      } catch (const std::system_error&) {
      }
    }
  }
  return true;
}

// Each round reads the setting again on a new connection, so clearing or shortening it ends the
// wait within about a second.
void wait_update_probation(const std::string& path) {
  while (in_probation(path)) clock().sleep_for(std::chrono::seconds(1));
}

std::optional<db::Connection> decide_collection_hold(const std::string& path) {
  auto conn = db::open_database(path);
  // Without a database the hold state is unknown, so collection is held and the caller gets no
  // connection.
  if (!conn) {
    collection_held().store(true);
    return std::nullopt;
  }
  auto active = collection_hold_active(*conn);
  if (active) {
    collection_held().store(*active);
  } else {
    collection_held().store(true);
    print(fmt::format("無法確認還原後收取狀態，為安全起見暫停事件收取：{}\n", active.error().message));
  }
  // The open connection is returned even if the hold state could not be read; the flag, not the
  // return value, tells whether collection is held.
  return std::move(*conn);
}


Result<void> repair_queue_records(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // This must come first: an unsent advance left in 'prepared' would make the removal test below
  // fail for its receipt, while 'abandoned' lets it pass.
  VEKO_TRY(conn.execute("UPDATE queue_advances SET state='abandoned',reason='restart_before_send',"
                        "finished_at=datetime('now') WHERE state='prepared' AND send_started=0"));
  // The frames are emptied before the delete because the receipts that select them are gone
  // afterwards.
  VEKO_TRY(conn.execute("UPDATE queue_advances SET raw_frame=x'' WHERE receipt_id IN (SELECT r.id FROM "
                        "event_receipts r WHERE " VEKO_REFUSED_RECEIPT " AND " VEKO_REMOVAL_CONFIRMED ")"));
  // Besides refused receipts with a confirmed removal, this drops 'not_event' receipts that never
  // had an advance.
  VEKO_TRY(conn.execute("DELETE FROM event_receipts WHERE id IN (SELECT r.id FROM event_receipts r WHERE "
                        VEKO_REFUSED_RECEIPT " AND ((" VEKO_REMOVAL_CONFIRMED ") OR (r.state='non_event' AND "
                        "r.detail='not_event' AND NOT EXISTS(SELECT 1 FROM queue_advances a WHERE a.receipt_id=r.id))))"));
  // A session with an inflight, acknowledged or uncertain advance stays active, since the outcome
  // of that advance is still open.
  VEKO_TRY(conn.execute("UPDATE queue_sessions SET state='closed' WHERE state='active' AND id NOT IN (SELECT "
                        "session_id FROM queue_advances WHERE state IN ('inflight','acknowledged','uncertain'))"));
  return tx.commit();
}

Result<void> reingest_pending_receipts(db::Connection& conn) {
  std::vector<std::int64_t> ids;
  {
    // The ids are collected and the statement is closed before ingestion begins, so no read is
    // open on the table while receipts are processed. Receipts beyond the batch wait for a later
    // call.
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id FROM event_receipts WHERE state='received' ORDER BY id LIMIT ?1"));
    st.bind(1, kReingestBatch);
    VEKO_TRY(st.each_row([&](db::Statement& s) { ids.push_back(s.int64(0)); }));
  }
  std::optional<Error> first;
  // One failing receipt does not stop the rest; only the first error is kept and returned after
  // the whole batch.
  for (std::int64_t id : ids)
    if (auto r = ingest_receipt(conn, id, false); !r && !first) first = r.error();
  if (first) return std::unexpected(*first);
  return {};
}

void supervise_once(db::WorkerConnection& slot, CollectorRegistry& registry, const CollectorSpawner& spawn) {
  auto conn = db::worker_connection(slot);
  if (!conn) return;
  // A replay failure is only printed, so collectors are still started.
  if (auto r = reingest_pending_receipts(**conn); !r)
    print(fmt::format("原始事件恢復失敗：{}\n", r.error().message));
  auto devices = server::list_active_devices(**conn);
  if (!devices) return;
  std::set<std::string> seen;
  for (const auto& d : *devices) {
    // Devices sharing an address get one attempt per call. Across calls the registry decides,
    // since spawn runs only when add returns true.
    if (!seen.insert(d.address).second) continue;
    if (registry.add(d.address)) spawn(d.address);
  }
}

}  // namespace veko::event
