/*
 * Empties the event queues behind one controller address in a loop: each round reloads the active
 * stations, and per station it either works on a hold or tries to move one event into the
 * database. Within a station step, control passes from session_for through observe_queue_head,
 * store and prepare_removal to advance_queue, and a failed stage stops the step, so the removal is
 * attempted after the receipt is stored. The queue_holds, queue_sessions and queue_advances rows
 * carry the state between rounds, while responded_, progressed_ and streak_ steer the pause after
 * a round. Errors travel upward as Result texts, which run_station prints before the round goes on
 * to the next station.
 */
#include "event/collector.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "branch/exchange.h"
#include "clock/clock.h"
#include "clock/datetime.h"
#include "core/device_key.h"
#include "db/feature_modules.h"
#include "db/pool.h"
#include "event/backoff.h"
#include "event/device_health.h"
#include "event/fault_point.h"
#include "event/gate.h"
#include "event/holds.h"
#include "event/poll_settings.h"
#include "event/queue.h"
#include "event/receipts.h"
#include "event/transport_health.h"
#include "server/operations.h"
#include "server/registry.h"
#include "server/transport.h"

namespace veko::event {

// Test and insert happen under one lock, so of two callers racing for the same address exactly one
// gets true.
bool CollectorRegistry::add(const std::string& address) {
  std::lock_guard lock(mutex);
  return addresses.insert(address).second;
}

void CollectorRegistry::remove(const std::string& address) {
  std::lock_guard lock(mutex);
  addresses.erase(address);
}

// The answer is a snapshot that may be outdated once the lock is released; claim an address
// through the result of add instead.
bool CollectorRegistry::contains(const std::string& address) {
  std::lock_guard lock(mutex);
  return addresses.contains(address);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRecheckSpacing{5};
constexpr seconds kProbeSpacing{30};
constexpr seconds kClockSpacing{600};
// Upper bound for the idle pause while an enabled camera watches a door of this address; a shorter
// configured pause stays as it is.
constexpr milliseconds kCameraIdleCap{500};
constexpr std::string_view kNoProbeAnswer = "無法收到此站號的有效回應；請檢查 IP、Port、卡機電源與站號。";
// The same three texts are spelled out in the SQL of clear_verification_hold. Change them
// together, or a hold would be sent to that method and then not be found by its queries.
constexpr std::string_view kVerificationReasons[] = {"unknown_event_not_eligible", "receipt_not_verified",
                                                     "receipt_source_mismatch"};

// The text is written as it stands, so percent signs in an error message do no harm; callers
// supply the newline.
void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

auto failure(std::string text) { return fail(std::move(text)); }

// True when the node's last instant is absent or at least `spacing` old; records now.
bool due(std::map<std::uint8_t, Clock::time_point>& last, std::uint8_t node, Clock::duration spacing) {
  const auto now = clock().steady_now();
  auto it = last.find(node);
  // A refused call leaves the stored instant alone, so the spacing counts from the last granted
  // call: with 30 seconds, a grant at 0 and a refusal at 20 still allow a grant at 30.
  if (it != last.end() && now - it->second < spacing) return false;
  last[node] = now;
  return true;
}

// The controller supplies a two-digit year that is placed after a fixed "20": year 25, month 3,
// day 7 starts the text with "2025-03-07".
std::string clock_reading_text(const protocol::ControllerClock& c) {
  return fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Created and run inside collect_events on a single thread, which is why its fields need no lock;
// only the registry is shared with other threads.
class Collector {
 public:
  Collector(std::string path, std::string address, std::shared_ptr<CollectorRegistry> registry)
      : slot_(std::move(path)), address_(std::move(address)), registry_(std::move(registry)) {}

  // Asks for a connection at the start of each round, so a database that cannot be opened delays
  // the work by two seconds per attempt instead of ending the thread. The loop is left when
  // stations returns an empty list.
  void run() {
    for (;;) {
      auto conn = db::worker_connection(slot_);
      if (!conn) {
        clock().sleep_for(seconds(2));
        continue;
      }
      const std::vector<std::uint8_t> nodes = stations(**conn);
      if (nodes.empty()) break;
      // The link mode is asked anew each round and the registration repeated, while the matching
      // unregister runs once after the loop.
      if (!server::link_mode_short()) server::register_kept_link(address_);
      round(**conn, nodes);
    }
    // The kept link goes before the registry entry. In the opposite order a new collector could
    // claim the address and register its link, only for this thread to unregister it.
    server::unregister_kept_link(address_);
    registry_->remove(address_);
  }

 private:
  // Runs every round, so a station added to or taken off the active list is picked up without a
  // restart.
  std::vector<std::uint8_t> stations(db::Connection& conn) {
    std::vector<std::uint8_t> nodes;
    auto devices = server::list_active_devices(conn);
    if (!devices) return nodes;
    for (const auto& d : *devices)
      if (d.address == address_) nodes.push_back(d.node);
    return nodes;
  }

  void round(db::Connection& conn, const std::vector<std::uint8_t>& nodes) {
    // A round handles at most one event per station. When something moved, the round returns
    // without a pause and the next one follows at once, so a backlog drains quickly; clock reads
    // and sleeping are left to rounds without progress.
    responded_ = false;
    progressed_ = false;
    bool gate_closed = false;
    for (std::uint8_t node : nodes) {
      // The guard lives for one loop pass, so the gate is released and entered again between
      // stations instead of being held for the whole round.
      auto guard = enter_collection_gate();
      if (!guard) {
        gate_closed = true;
        break;
      }
      run_station(conn, node);
    }
    // A round cut short by the gate says nothing about whether the controllers answer, so the
    // failure streak is reset rather than advanced.
    if (gate_closed) {
      streak_ = 0;
      if (progressed_) return;
      if (responded_) read_clocks(conn, nodes);
      sleep(conn);
      return;
    }
    // responded_ covers the whole address: one answering station is enough to set it, even if the
    // others stayed silent.
    streak_ = next_failure_streak(streak_, responded_);
    if (progressed_) return;
    if (responded_) read_clocks(conn, nodes);
    sleep(conn);
  }

  void run_station(db::Connection& conn, std::uint8_t node) {
    const std::string key = device_key(address_, node);
    auto step = station(conn, node, key);
    // Success also covers steps that ended early, such as a held station or an empty queue.
    if (step) {
      responded_ = true;
      return;
    }
    const std::string& e = step.error().message;
    print(fmt::format("事件收取未完成（{}@{}；如資料庫未保存成功，不會送出移除命令，下一輪會重試）：{}\n", address_, node, e));
    // A failure that is not a transport failure, for example a database error, does not mean the
    // controller is silent, so it must not add to the streak that lengthens the pause.
    if (!is_transport_failure(e)) responded_ = true;
  }

  Result<void> station(db::Connection& conn, std::uint8_t node, const std::string& key) {
    // The hold is looked up before any exchange with the controller. If the lookup itself fails,
    // the step ends there, because a held device must not be collected from by mistake.
    auto reason = conn.query_optional<std::string>("SELECT reason FROM queue_holds WHERE device=?1", key);
    if (!reason) {
      print(fmt::format("無法確認設備收取是否暫停，停止本輪卡機操作（{}@{}）：{}\n", address_, node,
                        reason.error().message));
      return {};
    }
    // Two layers are unwrapped here: the Result was checked above, and the optional inside it is
    // empty when the device has no hold row.
    if (*reason) return handle_hold(conn, node, key, **reason);
    // Asks once more right before collecting, so a hold written through another connection since
    // the first query still stops the step.
    VEKO_TRY_ASSIGN(bool appeared, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM queue_holds WHERE device=?1)", key));
    if (appeared) return {};
    return collect(conn, node, key);
  }

  // ---- held stations -------------------------------------------------------

  Result<void> handle_hold(db::Connection& conn, std::uint8_t node, const std::string& key, const std::string& reason) {
    // Only these kinds of hold can be lifted without a person; any other reason falls through to
    // the read-only probe. Lifting a hold ends the step, and since progressed_ is then set,
    // collection resumes in the next round without a pause.
    if (reason == "postflight_read_failed" && due(recheck_, node, kRecheckSpacing) && gate_open_under_guard()) {
      VEKO_TRY_ASSIGN(bool cleared, recheck_postflight(conn, node, key));
      if (cleared) return {};
    } else if (reason == "database is locked" && gate_open_under_guard()) {
      VEKO_TRY_ASSIGN(bool cleared, clear_lock_hold(conn, key));
      if (cleared) return {};
    } else if (is_verification_reason(reason) && gate_open_under_guard()) {
      // A failed check is printed here rather than returned, so the station still gets its probe.
      // In the two branches above, an error leaves the method before the probe.
      auto cleared = clear_verification_hold(conn, key);
      if (cleared && *cleared) return {};
      if (!cleared)
        print(fmt::format("事件未通過自動核對，設備暫時保留佇列：{}@{}：{}\n", address_, node, cleared.error().message));
    }
    probe_held(conn, node, key);
    return {};
  }

  static bool is_verification_reason(std::string_view reason) {
    for (auto r : kVerificationReasons)
      if (r == reason) return true;
    return false;
  }

  // The read-only re-check of a removal whose post-flight read failed.
  Result<bool> recheck_postflight(db::Connection& conn, std::uint8_t node, const std::string& key) {
    // The hold may have changed since station read it, so the reason is confirmed before the
    // advance is examined.
    VEKO_TRY_ASSIGN(bool still, conn.query_value<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM queue_holds WHERE device=?1 AND reason=?2)", key,
                                    "postflight_read_failed"));
    if (!still) return false;
    VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT a.id,a.session_id,s.epoch,a.state,a.reason,a.send_started FROM "
                                          "queue_advances a JOIN queue_sessions s ON s.id=a.session_id WHERE "
                                          "a.device=?1 AND a.state IN ('prepared','inflight','acknowledged','uncertain')"));
    st.bind(1, key);
    struct Open {
      std::int64_t id, session;
      std::string epoch, state, reason;
      std::int64_t sent;
    };
    std::vector<Open> open;
    VEKO_TRY(st.each_row([&](db::Statement& s) {
      open.push_back({s.int64(0), s.int64(1), s.text(2), s.text(3), s.text(4), s.int64(5)});
    }));
    // Only the unambiguous case is retried: exactly one unresolved advance, uncertain for this
    // very reason, with a recorded send start. With two open rows, or one still 'prepared', the
    // hold stays.
    if (open.size() != 1 || open[0].state != "uncertain" || open[0].reason != "postflight_read_failed" ||
        open[0].sent == 0)
      return false;
    const QueueContext ctx = context(conn, node, key, open[0].session, open[0].epoch);
    auto proven = reconcile_advance(conn, open[0].id, ctx);
    if (proven) {
      // Naming the reason in the delete keeps a hold that was meanwhile set for something else.
      VEKO_TRY(conn.execute("DELETE FROM queue_holds WHERE device=?1 AND reason=?2", key, "postflight_read_failed"));
      VEKO_TRY(transport_failure_text(conn, key, true));
      print(fmt::format("移除後核對讀取已補做並通過，恢復收取：{}@{}\n", address_, node));
      progressed_ = true;
      return true;
    }
    const std::string e = proven.error().message;
    // The controller could still not be read, so the hold keeps its reason and the next attempt
    // waits for kRecheckSpacing. Any other error is handed to set_queue_hold as the new reason.
    if (e == "postflight_read_failed") return false;
    VEKO_TRY(set_queue_hold(conn, key, e));
    print(fmt::format("移除後重新核對未通過，設備維持暫停待人工處理：{}@{}：{}\n", address_, node, e));
    return false;
  }

  Result<bool> clear_lock_hold(db::Connection& conn, const std::string& key) {
    // The immediate transaction takes the write lock first, so no other writer can change the
    // three answers below before the updates commit.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY_ASSIGN(bool still, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM queue_holds WHERE device=?1 "
                                                       "AND reason='database is locked')",
                                                       key));
    VEKO_TRY_ASSIGN(bool blocked, session_blocked(conn, key));
    VEKO_TRY_ASSIGN(bool maybe_sent,
                    conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM queue_advances WHERE device=?1 AND (state IN "
                                           "('inflight','acknowledged','uncertain') OR (state='prepared' AND "
                                           "send_started<>0)))",
                                           key));
    // One sign that a removal may have gone out is enough to refuse, because abandoning such an
    // advance would lose track of an event the controller may already have dropped.
    if (!still || blocked || maybe_sent) return false;
    // The earlier reason is kept behind the new one: an empty reason becomes
    // 'database_lock_before_send', while 'x' becomes 'database_lock_before_send:x'.
    VEKO_TRY(conn.execute("UPDATE queue_advances SET state='abandoned',reason=CASE WHEN reason='' THEN "
                          "'database_lock_before_send' ELSE 'database_lock_before_send:'||reason END,"
                          "finished_at=datetime('now') WHERE device=?1 AND state='prepared' AND send_started=0",
                          key));
    // With no active session left, session_for opens a new one with a new epoch in the next round.
    VEKO_TRY(conn.execute("UPDATE queue_sessions SET state='closed' WHERE device=?1 AND state='active'", key));
    VEKO_TRY(conn.execute("DELETE FROM queue_holds WHERE device=?1 AND reason='database is locked'", key));
    VEKO_TRY(tx.commit());
    progressed_ = true;
    return true;
  }

  // Clears a verification hold once the latest settled receipt verifies; an
  // unmet condition answers false, a failed check its error.
  Result<bool> clear_verification_hold(db::Connection& conn, const std::string& key) {
    // An unresolved advance or a blocked session has to be settled by other means first; a
    // verified receipt says nothing about either.
    VEKO_TRY_ASSIGN(bool open, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM queue_advances WHERE device=?1 AND "
                                                      "state IN ('prepared','inflight','acknowledged','uncertain'))",
                                                      key));
    VEKO_TRY_ASSIGN(bool blocked, session_blocked(conn, key));
    if (open || blocked) return false;
    VEKO_TRY_ASSIGN(auto latest, conn.query_value<std::int64_t>(
                                     "SELECT id FROM event_receipts WHERE source_device=?1 AND state IN "
                                     "('parsed','rejected','non_event','collision') ORDER BY id DESC LIMIT 1",
                                     key));
    // Verification runs before the write transaction, so other writers are not kept waiting for
    // it. The price is that the hold and the blocked state must be asked again once the lock is
    // held.
    VEKO_TRY(verify_receipt(conn, latest));
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY_ASSIGN(bool still, conn.query_value<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM queue_holds WHERE device=?1 AND reason IN "
                                    "('unknown_event_not_eligible','receipt_not_verified','receipt_source_mismatch'))",
                                    key));
    VEKO_TRY_ASSIGN(bool blocked_now, session_blocked(conn, key));
    if (!still || blocked_now) return false;
    VEKO_TRY(conn.execute("UPDATE queue_sessions SET state='closed' WHERE device=?1 AND state='active'", key));
    VEKO_TRY(conn.execute("DELETE FROM queue_holds WHERE device=?1 AND reason IN "
                          "('unknown_event_not_eligible','receipt_not_verified','receipt_source_mismatch')",
                          key));
    VEKO_TRY(tx.commit());
    progressed_ = true;
    return true;
  }

  // A blocked session keeps both clear_lock_hold and clear_verification_hold from lifting their
  // holds.
  static Result<bool> session_blocked(db::Connection& conn, const std::string& key) {
    return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM queue_sessions WHERE device=?1 AND state='blocked')",
                                  key);
  }

  void probe_held(db::Connection& conn, std::uint8_t node, const std::string& key) {
    // Without this spacing a held station would be probed in every round, as each pass through
    // handle_hold that lifts nothing ends here.
    if (!due(probe_, node, kProbeSpacing)) return;
    auto series = server::detect_series_text(address_, node, milliseconds(1200));
    // An answer is saved with the detected model as its detail, silence with the fixed text. A
    // failed save is only printed, since the probe changes nothing about the hold.
    auto saved = series ? save_probe_health(conn, key, true, series->model)
                        : save_probe_health(conn, key, false, kNoProbeAnswer);
    if (!saved)
      print(fmt::format("暫停設備唯讀探測狀態保存失敗（{}@{}）：{}\n", address_, node, saved.error().message));
  }

  // ---- collection ----------------------------------------------------------

  QueueContext context(db::Connection& conn, std::uint8_t node, const std::string& key,
                       std::optional<std::int64_t> session, std::string epoch) {
    // The context borrows the connection by pointer and must not outlive the round that supplied
    // it. The session is empty only while open_session looks at the head before a session row
    // exists.
    return QueueContext{session, key, std::move(epoch), &conn, address_, false, node};
  }

  // Holds the device with `e` and fails with it (or with the hold's own error).
  Result<void> hold_and_fail(db::Connection& conn, const std::string& key, const std::string& e) {
    VEKO_TRY(set_queue_hold(conn, key, e));
    return failure(e);
  }

  // Returns the text unchanged because run_station classifies it with is_transport_failure;
  // rewording it on the way could turn a silent controller into one that seems to have answered.
  Result<void> transport_failed(db::Connection& conn, const std::string& key, const std::string& text) {
    VEKO_TRY(record_transport_health(conn, key, false, text));
    return failure(text);
  }

  // The row id and epoch belong together: insert_advance later demands an active session row that
  // matches both.
  struct Session {
    std::int64_t id;
    std::string epoch;
  };

  // The open session, a reconciled advance (nothing more this round), or a new one.
  Result<std::optional<Session>> session_for(db::Connection& conn, std::uint8_t node, const std::string& key) {
    Session s{};
    std::string state;
    {
      // The row is copied out and the statement reset before anything below writes.
      VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,epoch,state FROM queue_sessions WHERE device=?1 AND state "
                                            "IN ('active','blocked')"));
      st.bind(1, key);
      VEKO_TRY_ASSIGN(bool row, st.step());
      if (row) s = Session{st.int64(0), st.text(1)}, state = st.text(2);
    }
    // An empty state means that no row was found, since the query admits just 'active' and
    // 'blocked'.
    if (state.empty()) return open_session(conn, node, key);
    // The device and the unresolved states let the one-unresolved index answer.
    VEKO_TRY_ASSIGN(auto open, conn.query_optional<std::int64_t>(
                                   "SELECT id FROM queue_advances WHERE device=?2 AND state IN "
                                   "('prepared','inflight','acknowledged','uncertain') AND session_id=?1 AND state IN "
                                   "('inflight','acknowledged','uncertain')",
                                   s.id, key));
    // An advance whose removal may have been sent is settled before a new head is read. The second
    // state list leaves out rows that are still 'prepared'. This comes before the blocked check,
    // so a blocked session also gets its open advance reconciled.
    if (open) {
      if (auto proven = reconcile_advance(conn, *open, context(conn, node, key, s.id, s.epoch)); !proven)
        return std::unexpected(hold_and_fail(conn, key, proven.error().message).error());
      progressed_ = true;
      return std::optional<Session>{};
    }
    if (state == "blocked") {
      // handle_hold has no branch for this reason, so from the next round on the device is merely
      // probed until the hold is removed elsewhere.
      VEKO_TRY(set_queue_hold(conn, key, "session_blocked"));
      return std::optional<Session>{};
    }
    return std::optional<Session>(s);
  }

  Result<std::optional<Session>> open_session(db::Connection& conn, std::uint8_t node, const std::string& key) {
    // Devices of any other model take the queue status check first; the H series goes straight to
    // observing the head.
    const bool h_series = server::device_model(conn, key) == "H";
    if (!h_series) {
      auto status = read_queue_status(address_, node, false);
      if (!status) {
        const std::string t = status.error().message;
        VEKO_TRY(record_transport_health(conn, key, false, t));
        // An unrecognized status is recorded as a transport problem and also holds the device,
        // while the caller still receives the original text.
        if (t == "queue_status_unrecognized") VEKO_TRY(set_queue_hold(conn, key, "model_mismatch_e"));
        return failure(t);
      }
    }
    VEKO_TRY_ASSIGN(auto stamp, conn.query_value<std::string>("SELECT strftime('%Y%m%d%H%M%f','now')"));
    // The process id and the UTC time with milliseconds set this epoch apart from earlier ones:
    // process 4242 at 08:09:05.123 on 7 March 2025 gives "E-local-4242-20250307080905.123".
    const std::string epoch = fmt::format("{}-local-{}-{}", h_series ? "H" : "E", getpid(), stamp);
    // The session row is written only after the head could be observed, so an unreachable
    // controller leaves no session behind.
    auto obs = observe_queue_head(context(conn, node, key, std::nullopt, epoch), key);
    if (!obs) return std::unexpected(transport_failed(conn, key, obs.error().message).error());
    VEKO_TRY_ASSIGN(auto id, open_queue_session(conn, *obs));
    return std::optional<Session>(Session{id, epoch});
  }

  Result<void> collect(db::Connection& conn, std::uint8_t node, const std::string& key) {
    VEKO_TRY_ASSIGN(auto session, session_for(conn, node, key));
    if (!session) return {};
    const QueueContext ctx = context(conn, node, key, session->id, session->epoch);
    // The head is read again even right after open_session, whose own observation serves just to
    // create the session row.
    auto obs = observe_queue_head(ctx, key);
    if (!obs) return transport_failed(conn, key, obs.error().message);
    VEKO_TRY(transport_failure_text(conn, key, true));
    // An empty queue is a success without progress, so the round can end in a pause.
    if (!obs->head) return {};
    // The order protects the event: a stop after store or prepare_removal leaves it in the
    // controller, because the removal is left to advance_queue.
    VEKO_TRY_ASSIGN(std::int64_t receipt, store(conn, node, key, *obs->head));
    VEKO_TRY_ASSIGN(std::int64_t advance, prepare_removal(conn, key, receipt, *obs, session->id));
    // A failed removal may leave open whether the controller dropped the event, so the device is
    // held instead of simply trying again.
    if (auto removed = advance_queue(conn, advance, ctx); !removed) return hold_and_fail(conn, key, removed.error().message);
    progressed_ = true;
    return {};
  }

  // Stores the head; a failure leaves the event in the controller and a notice.
  Result<std::int64_t> store(db::Connection& conn, std::uint8_t node, const std::string& key, const protocol::Bytes& head) {
    if (auto stored = store_receipt(conn, address_, node, head); !stored) {
      const std::string detail = utf8_prefix(stored.error().message, 180);
      // One notice exists per device and kind. Repeated failures refresh its detail and raise
      // seen_count, so a controller retried every round does not fill the table.
      VEKO_TRY(conn.execute("INSERT INTO event_collection_notices(source_device,kind,detail) VALUES(?1,'save_failed',?2) "
                            "ON CONFLICT(source_device,kind) DO UPDATE SET detail=?2,last_seen=datetime('now'),"
                            "seen_count=seen_count+1",
                            key, detail));
      return failure(fmt::format("事件尚未保存，沒有移除卡機紀錄；系統會重試：{}", stored.error().message));
    }
    // Matching the raw bytes ties the id to the head just stored, and the descending order picks
    // the newest receipt if the same bytes occur more than once.
    return conn.query_value<std::int64_t>(
        "SELECT id FROM event_receipts WHERE source_device=?1 AND raw_frame=?2 ORDER BY id DESC LIMIT 1", key,
        db::Blob{head});
  }

  // Counts characters rather than bytes, so a multi-byte character is not cut in half. The lead
  // byte gives the length: for "卡號A" and a limit of 2, i moves 0, 3, 6 and both Chinese characters
  // are kept. The final min covers a last sequence that is shorter than its lead byte promises.
  static std::string utf8_prefix(const std::string& s, std::size_t chars) {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < chars) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++n;
    }
    return s.substr(0, std::min(i, s.size()));
  }

  // Records the removal attempt once the receipt is proven; any failure holds the device.
  Result<std::int64_t> prepare_removal(db::Connection& conn, const std::string& key, std::int64_t receipt,
                                       const QueueObservation& obs, std::int64_t session) {
    auto prepared = insert_advance(conn, receipt, obs, session);
    if (!prepared) return std::unexpected(hold_and_fail(conn, key, prepared.error().message).error());
    // Reached when the 'prepared' row is committed and advance_queue has not yet been called for
    // it.
    fault_point("advance_prepared");
    return prepared;
  }

  Result<std::int64_t> insert_advance(db::Connection& conn, std::int64_t receipt,
                                      const QueueObservation& obs, std::int64_t session) {
    // The method begins its own transaction, so none may be open already. The unsigned position
    // has to fit a signed 64-bit column; the largest signed value itself is refused too.
    if (!conn.is_autocommit() || obs.position >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return failure("invalid_queue_evidence");
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY_ASSIGN(auto verified, verify_receipt(conn, receipt));
    VEKO_TRY_ASSIGN(auto discard, receipt_state(conn, receipt));
    VEKO_TRY_ASSIGN(bool active, conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM queue_sessions WHERE id=?1 AND "
                                                        "device=?2 AND epoch=?3 AND state='active')",
                                                        session, obs.device, obs.epoch));
    // Ties the attempt to one event: the bytes observed in the controller must equal the verified
    // receipt, for the same device and under a session still active with the same epoch. Otherwise
    // the removal could hit an event that was not stored.
    if (!active || !obs.head || *obs.head != verified.raw_frame || obs.device != verified.source_device)
      return failure("head_or_session_mismatch");
    // When receipt_state yields a text, it is recorded behind "discard:"; otherwise the field is
    // an empty string.
    VEKO_TRY_ASSIGN(std::int64_t id, insert_prepared_advance(conn, session, receipt, obs,
                                                             discard ? "discard:" + *discard : std::string()));
    VEKO_TRY(tx.commit());
    return id;
  }

  // ---- pacing --------------------------------------------------------------

  void read_clocks(db::Connection& conn, const std::vector<std::uint8_t>& nodes) {
    // Called in rounds where a station responded and nothing moved, so clock traffic does not
    // compete with a backlog. due records the instant before the exchange, so a failed read also
    // waits out the full spacing.
    for (std::uint8_t node : nodes) {
      if (!due(clock_read_, node, kClockSpacing)) continue;
      // The lambda limits the device lock to the exchange; the database write below runs without
      // it.
      Result<protocol::ControllerClock> reading = [&] {
        std::lock_guard lock(server::device_lock(address_));
        return server::read_clock_checked(address_, node);
      }();
      if (!reading) {
        print(fmt::format("時鐘讀取失敗（{}@{}）：{}\n", address_, node, reading.error().message));
        continue;
      }
      auto saved = save_device_clock(conn, device_key(address_, node), clock_drift_of(reading->year, reading->month, reading->day, reading->hour, reading->minute,
                                                                    reading->second), clock_reading_text(*reading));
      if (!saved) print(fmt::format("時鐘讀取失敗（{}@{}）：{}\n", address_, node, saved.error().message));
    }
    streak_ = 0;
  }

  milliseconds idle_interval(db::Connection& conn) {
    // Branch addresses use their own setting and return before the camera rule, so the cap does
    // not apply to them.
    if (branch::parse_branch_device_key(address_)) return read_branch_event_idle_poll_ms(conn).value_or(milliseconds(1500));
    milliseconds idle = read_event_idle_poll_ms(conn).value_or(milliseconds(1500));
    if (auto modules = db::load_feature_modules(conn); modules && modules->cameras) {
      // Comparing one character beyond the address includes the '@', so address "A1" matches the
      // key "A1@3" but not "A12@3".
      auto watched = conn.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM camera_doors cd JOIN cameras c ON c.id=cd.camera_id WHERE c.enabled=1 "
          "AND c.mode<>'off' AND substr(cd.device_key,1,length(?1)+1)=?1||'@')",
          address_);
      // A configured 1500 ms becomes 500 ms, while 300 ms stays. If the query fails, the
      // configured pause is used.
      if (watched && *watched) idle = std::min(idle, kCameraIdleCap);
    }
    return idle;
  }

  // The settings are read for each pause, so a changed interval applies from the next one without
  // a restart.
  void sleep(db::Connection& conn) { clock().sleep_for(round_sleep(streak_, idle_interval(conn))); }

  db::WorkerConnection slot_;
  std::string address_;
  std::shared_ptr<CollectorRegistry> registry_;
  // Kept in memory per station, so after a restart the first re-check, probe and clock read are
  // due at once.
  std::map<std::uint8_t, Clock::time_point> recheck_, probe_, clock_read_;
  std::uint32_t streak_ = 0;
  // Both flags are cleared at the start of a round and set by whichever station step earns them,
  // so they describe the round as a whole and not a single station.
  bool responded_ = false;
  bool progressed_ = false;
};

}  // namespace

// Blocks until run ends. The arguments are taken by value and moved into the collector, so the
// thread does not depend on the launcher's copies.
void collect_events(std::string path, std::string address, std::shared_ptr<CollectorRegistry> registry) {
  pthread_setname_np(pthread_self(), "collector");
  Collector(std::move(path), std::move(address), std::move(registry)).run();
}

}  // namespace veko::event
