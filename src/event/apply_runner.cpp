/*
 * Takes queued apply items of one address through claim, check, controller exchange and final
 * state, one step per call of run_apply_items. A person item is rebuilt from current rows,
 * compared with its stored fingerprint, read from the controller and written only if the two
 * differ; the write is then read back. Evidence of a write is stored before anything is sent, and
 * no batch transaction stays open during an exchange. H records read ahead are shared through one
 * mutex-guarded cache, which is dropped for an address when another kind of item runs or its queue
 * is empty. A verified item also resolves older unfinished items it supersedes and may requeue
 * paused ones.
 */
#include "event/apply_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <variant>

#include "clock/clock.h"
#include "db/people.h"
#include "event/apply_jobs.h"
#include "event/apply_kinds.h"
#include "event/apply_signal.h"
#include "event/fault_point.h"
#include "protocol/big5.h"
#include "protocol/frame.h"
#include "server/device_params.h"
#include "server/registry.h"
#include "server/transport.h"

namespace veko::event {
namespace {

using Person = PersonWriteResult::Person;
using Name = PersonWriteResult::Name;
using protocol::CtrlUserE;
using protocol::CtrlUserH;
using protocol::Name16;

// The fingerprint was stored with the item; prepare_person compares it with one computed from
// current data.
struct QueuedItem {
  std::int64_t id = 0;
  std::int64_t user_no = 0;
  std::string device_key;
  std::string fingerprint;
};

// Device keys begin with the address and '@', so the pattern for address A is "A@%" and matches
// all its nodes.
std::string like_pattern(const std::string& address) {
  return fmt::format("{}@%", address);
}

// ---- H read-ahead cache ----
struct HCache {
  // Guards `entries`. Every function that touches the map takes it, except drop_stale, which needs
  // the caller to hold it.
  std::mutex mu;
  // Maps (address, node, position) to the time of storing and the packed record.
  std::map<std::tuple<std::string, std::uint8_t, std::uint32_t>,
           std::pair<std::chrono::steady_clock::time_point, std::uint64_t>>
      entries;
};
HCache& h_cache() {
  static HCache c;
  return c;
}
// The age is cut to whole seconds before the comparison, so an entry aged 4.9 seconds still counts
// as 4 and stays, while one aged 5 seconds is dropped.
constexpr auto kHCacheLife = std::chrono::seconds(4);

void drop_stale(HCache& c) {
  auto now = clock().steady_now();
  std::erase_if(c.entries, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.first) > kHCacheLife;
  });
}

// Removes the entry it returns, so a read-ahead record answers one check only; the next check of
// that position asks the controller again.
std::optional<std::uint64_t> take_cached(const std::string& address, std::uint8_t node,
                                         std::uint32_t pos) {
  HCache& c = h_cache();
  std::lock_guard lock(c.mu);
  drop_stale(c);
  auto it = c.entries.find({address, node, pos});
  if (it == c.entries.end()) return std::nullopt;
  std::uint64_t v = it->second.second;
  c.entries.erase(it);
  return v;
}

// Replaces an older entry of the same position and restarts its lifetime.
void store_cached(const std::string& address, std::uint8_t node, std::uint32_t pos,
                  std::uint64_t packed) {
  HCache& c = h_cache();
  std::lock_guard lock(c.mu);
  c.entries[{address, node, pos}] = {clock().steady_now(), packed};
}

// ---- item reads ----
Result<std::optional<QueuedItem>> oldest_person_item(db::Connection& conn,
                                                     const std::string& address) {
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare("SELECT q.id,q.user_no,q.device_key,q.fingerprint FROM apply_items q WHERE "
                   "q.state='queued' AND q.kind='person' AND q.device_key LIKE ?1 ORDER BY q.id "
                   "LIMIT 1"));
  st.bind_all(like_pattern(address));
  VEKO_TRY_ASSIGN(bool found, st.step());
  if (!found) return std::optional<QueuedItem>{};
  return std::optional<QueuedItem>(QueuedItem{st.int64(0), st.int64(1), st.text(2), st.text(3)});
}

// Up to nine queued person items of one controller in id order, stopping before the
// controller's next queued item of another kind so that no write overtakes it.
Result<std::vector<QueuedItem>> person_batch(db::Connection& conn, const std::string& key) {
  // With queued person items 5, 6 and 9 and a clock item 8 on the controller, the result is 5 and
  // 6. Without another kind queued, the bound is the largest 64-bit integer and only the limit of
  // nine applies.
  VEKO_TRY_ASSIGN(
      auto st,
      conn.prepare(
          "SELECT id,user_no,device_key,fingerprint FROM apply_items WHERE state='queued' AND "
          "kind='person' AND device_key=?1 AND id<COALESCE((SELECT MIN(o.id) FROM apply_items o "
          "WHERE o.state='queued' AND o.kind!='person' AND o.device_key=?1),"
          "9223372036854775807) ORDER BY id LIMIT 9"));
  st.bind_all(key);
  std::vector<QueuedItem> out;
  VEKO_TRY(st.each_row([&](db::Statement& r) {
    out.push_back({r.int64(0), r.int64(1), r.text(2), r.text(3)});
  }));
  return out;
}

// The state test in the WHERE clause makes the claim atomic: if the item was taken or skipped
// since it was read, no row changes and the result is false.
Result<bool> claim(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(
      int n, conn.execute("UPDATE apply_items SET state='running',updated_at=datetime('now') WHERE "
                          "id=?1 AND state='queued'",
                          id));
  return n == 1;
}

Result<std::vector<ControllerRef>> active_controllers(db::Connection& conn) {
  return server::list_active_devices(conn);
}

// The built person and its record for the item's controller after the checks before
// sending, or the state and message that settle the item without traffic.
struct Prepared {
  // Owns the data for the whole run of the item. `entry` is a copy, so it does not depend on the
  // plan's vector.
  PersonApplyPlan plan;
  PersonDeviceEntry entry;
};
// Outcome of an item that ends before the controller is contacted.
struct Settled {
  std::string state;
  std::string msg;
};

// Must be called outside a transaction, because build_person_apply begins its own. Each refusal
// here settles the item as skipped, in the order: unusable person data, controller not in the
// active list, changed data, failed presend checks.
std::variant<Prepared, Settled> prepare_person(db::Connection& conn,
                                               const std::vector<ControllerRef>& controllers,
                                               const QueuedItem& item) {
  auto plan = build_person_apply(conn, controllers, static_cast<std::uint32_t>(item.user_no));
  if (!plan) return Settled{"skipped", plan.error().message};
  const PersonDeviceEntry* e = plan->entry_for(item.device_key);
  if (!e) return Settled{"skipped", "卡機已停用或不在設定內，未傳送"};
  // The plan was built from today's rows, while the fingerprint dates from the item. Any
  // difference stops the write, so data that was changed after queuing is not sent under the old
  // job.
  if (person_fingerprint(*plan, *e) != item.fingerprint)
    return Settled{"skipped", "建立工作後人員或門組設定已變更，未傳送；請重新建立工作"};
  if (auto checks = presend_checks(conn, *plan); !checks)
    return Settled{"skipped", checks.error().message};
  // `e` points into the plan's vector, so the entry is copied before the plan is moved.
  PersonDeviceEntry entry = *e;
  return Prepared{std::move(*plan), std::move(entry)};
}

// Only results of state review get the suffix; the state and the text come from the same result,
// so they agree.
std::string result_message(const PersonWriteResult& r) {
  std::string_view state = item_state_for_result(r);
  std::string msg = write_outcome_text(r);
  if (state == "review") msg = fmt::format("{}{}", msg, kReviewSuffix);
  return msg;
}

// Records the result of a written item: evidence row, zone references, state.
Result<void> settle_written(db::Connection& conn, std::int64_t item_id, std::int64_t attempt_id,
                            const PersonApplyPlan& plan, const PersonDeviceEntry& e,
                            const PersonWriteResult& r) {
  bool confirmed = write_confirmed(r);
  // Evidence is stored first, zone references second and the state last, so an item becomes
  // verified only after both earlier steps succeeded. If either fails, the item ends as failed
  // even though the controller was written.
  if (!finish_upload_attempt(conn, attempt_id, confirmed))
    return set_item_state(conn, item_id, "failed", "卡機已嘗試套用，但結果無法存檔，狀態待核對");
  // Only a confirmed read-back shows which zones the controller now holds for this person, so the
  // references stay after any other result.
  if (confirmed &&
      !forget_retired_zone_refs(conn, plan.user_no, e.key(), e.user.zone, e.user.zone2))
    return set_item_state(conn, item_id, "failed", "人員已讀回相符，但時段保留狀態尚待核對");
  return set_item_state(conn, item_id, item_state_for_result(r), result_message(r));
}

// Begins the evidence of a write; a settled item when that fails (nothing sent).
Result<std::optional<std::int64_t>> begin_write(db::Connection& conn, std::int64_t item_id,
                                                const PersonApplyPlan& plan,
                                                const PersonDeviceEntry& e) {
  // The attempt row must exist before traffic starts; otherwise a stop in the middle would leave a
  // written controller without a trace.
  auto attempt = begin_upload_attempt(conn, plan, e);
  if (!attempt) {
    VEKO_TRY(set_item_state(conn, item_id, "failed", "無法儲存套用紀錄，未傳送此卡機"));
    return std::optional<std::int64_t>{};
  }
  // The stored scan stops describing the controller once the write goes out. If it cannot be
  // marked, the attempt just opened is closed as unconfirmed and nothing is sent.
  if (!mark_device_scans_dirty(conn, e.key())) {
    (void)finish_upload_attempt(conn, *attempt, false);
    VEKO_TRY(set_item_state(conn, item_id, "failed", "無法更新卡機讀取紀錄，未傳送此卡機"));
    return std::optional<std::int64_t>{};
  }
  return std::optional<std::int64_t>(*attempt);
}

// Read before write; settles the item when the read fails or the record is held.
// Returns true when the item still has to be written.
Result<bool> check_held(db::Connection& conn, std::int64_t item_id, std::string_view model,
                        const Prepared& p, const std::optional<KeptRecord>& kept,
                        bool& unreadable) {
  // The three outcomes are a failed read, a record that already matches, and a difference that
  // needs a write.
  auto held = read_before_write(model, p.plan, p.entry, kept);
  if (!held) {
    VEKO_TRY(set_item_state(conn, item_id, "failed", held.error().message));
    // A controller that did not answer this read would hold up each further item too, so its
    // queued items are skipped at once.
    VEKO_TRY(skip_queued_items_unreadable(conn, p.entry.key()));
    unreadable = true;
    return false;
  }
  if (*held) {
    // No write is needed: the matching read itself is stored as evidence and the item becomes
    // verified. If the evidence cannot be stored, the item fails instead.
    if (auto r = record_upload_attempt(item_id, conn, p.plan, p.entry); !r)
      VEKO_TRY(set_item_state(conn, item_id, "failed", r.error().message));
    return false;
  }
  return true;
}

// ---- E batch ----
struct BatchItem {
  // attempt_id stays 0 until begin_write has opened the evidence, and `result` keeps its defaults
  // until the controller is contacted.
  std::int64_t item_id = 0;
  Prepared p;
  std::int64_t attempt_id = 0;
  PersonWriteResult result;
};

// Runs of positions: each run's last position at most 9 above its first.
std::vector<std::pair<std::uint32_t, unsigned>> read_runs(std::vector<std::uint32_t> positions) {
  // The loop below compares each position only with the latest run, so it needs ascending order
  // without duplicates.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<std::pair<std::uint32_t, unsigned>> runs;
  for (std::uint32_t pos : positions) {
    // Positions 5, 7, 14 and 15 give the runs (5, 10) and (15, 1): 14 is exactly 5 + 9, and 15 is
    // one too far. Gaps inside a run are read as well.
    if (!runs.empty() && pos <= runs.back().first + 9)
      runs.back().second = pos - runs.back().first + 1;
    else
      runs.emplace_back(pos, 1);
  }
  return runs;
}

// Reads users and names of the whole batch in few requests. The result is only a shortcut: a
// position absent from the map is read singly by read_before_write.
std::map<std::uint32_t, KeptRecord> pre_read(const std::string& address, std::uint8_t node,
                                             const std::vector<BatchItem>& batch) {
  std::vector<std::uint32_t> positions;
  for (const auto& b : batch) positions.push_back(b.p.entry.user.user_addr);
  std::map<std::uint32_t, KeptRecord> kept;
  for (const auto& [first, count] : read_runs(positions)) {
    auto users =
        server::read_users_e_locked(address, node, static_cast<std::uint16_t>(first), count);
    auto names =
        server::read_names_e_locked(address, node, static_cast<std::uint16_t>(first), count);
    // A run is used only if both replies are complete, since users and names are paired by index.
    if (!users || !names || users->size() != count || names->size() != count) continue;
    for (unsigned i = 0; i < count; ++i) kept[first + i] = KeptRecord{(*users)[i], (*names)[i]};
  }
  return kept;
}

// Items of `batch` cut, in batch order, into runs of consecutive positions of at most
// `limit` items, over the indexes that `take` accepts.
template <class Take>
std::vector<std::vector<std::size_t>> consecutive_runs(const std::vector<BatchItem>& batch,
                                                       std::size_t limit, Take&& take) {
  // With positions 10, 11, 13 and 14 all accepted, the result is {0, 1} and {2, 3}. The values are
  // indexes into `batch`, not positions, and the batch is not sorted, so descending neighbours do
  // not join.
  std::vector<std::vector<std::size_t>> runs;
  std::optional<std::size_t> previous;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!take(i)) {
      // Clearing `previous` makes the next accepted item start a new run, so no run reaches across
      // a rejected one.
      previous.reset();
      continue;
    }
    bool joins = previous && !runs.empty() && runs.back().size() < limit &&
                 batch[i].p.entry.user.user_addr == batch[*previous].p.entry.user.user_addr + 1;
    if (joins)
      runs.back().push_back(i);
    else
      runs.push_back({i});
    previous = i;
  }
  return runs;
}

// Sends the batch frame and proves it; the lock is held by the caller.
void send_batch(const std::string& address, std::uint8_t node, const protocol::Bytes& frame,
                std::vector<BatchItem>& batch) {
  // Without an ACK nothing is read back and each result keeps its defaults, because it is unknown
  // whether the frame took effect.
  bool acked = server::acknowledged(server::device_request(address, frame));
  if (!acked) return;
  // One frame carries all persons, so its single ACK counts for each of them.
  for (auto& b : batch) b.result.person_acked = true;

  auto all = [](std::size_t) { return true; };
  bool failed = false;
  for (const auto& run : consecutive_runs(batch, 10, all)) {
    // After one failed read the remaining runs are marked as unread without further requests,
    // sparing a wait for each of them.
    if (failed) {
      for (std::size_t i : run) batch[i].result.person = Person::ReadFailed;
      continue;
    }
    auto first = batch[run.front()].p.entry.user.user_addr;
    // The plain readers are used here because the caller already holds the device lock; the
    // _locked ones serve callers that do not.
    auto back = server::read_users_e(address, node, first, static_cast<unsigned>(run.size()));
    if (!back) {
      for (std::size_t i : run) batch[i].result.person = Person::ReadFailed;
      failed = true;
      continue;
    }
    // The bound on the reply size keeps a short reply from being indexed past its end; persons it
    // does not cover keep their earlier result.
    for (std::size_t k = 0; k < run.size() && k < back->size(); ++k) {
      auto& r = batch[run[k]].result;
      r.diffs = server::person_field_name(batch[run[k]].p.entry.user, (*back)[k]);
      r.person = r.diffs.empty() ? Person::Verified : Person::Differs;
    }
  }
  // After a failed read no names are sent at all, not even for persons already verified.
  if (failed) return;

  // A batch holds at most nine persons, so every name run fits one name read.
  auto verified = [&](std::size_t i) { return batch[i].result.person == Person::Verified; };
  // Names go only to positions whose person data matched. If the third of positions 10 to 14
  // differs, two name frames are sent, for 10 to 11 and for 13 to 14.
  for (const auto& run : consecutive_runs(batch, 10, verified)) {
    std::vector<Name16> names;
    for (std::size_t i : run) names.push_back(controller_name(batch[i].p.plan));
    auto first = batch[run.front()].p.entry.user.user_addr;
    auto name_frame = protocol::build_names_frame(node, first, names);
    if (!name_frame) continue;
    // A name frame without ACK ends the work, leaving this and later runs with unchecked names. A
    // frame that could not be built only passes over its own run.
    if (!server::acknowledged(server::device_request(address, *name_frame))) return;
    for (std::size_t i : run) batch[i].result.name_acked = true;
    auto back = server::read_names_e(address, node, first, static_cast<unsigned>(run.size()));
    if (!back || back->size() != run.size()) {
      for (std::size_t i : run) batch[i].result.name = Name::ReadFailed;
      return;
    }
    for (std::size_t k = 0; k < run.size(); ++k)
      batch[run[k]].result.name = (*back)[k] == names[k] ? Name::Verified : Name::Differs;
  }
}

// Runs `f` in one immediate transaction; the batch keeps its bookkeeping in a few
// short transactions, none of them open across a controller exchange.
template <class F>
Result<void> in_transaction(db::Connection& conn, F&& f) {
  // The immediate mode takes SQLite's write lock at the start, so a busy database shows up before
  // `f` has done anything. An error from `f` returns before the commit.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY(f());
  return tx.commit();
}

// What the read before the write decided for one batch item.
enum class Decision { Held, Write, Unreadable, SkipUnreadable };

// Takes items of one controller through four stages: claim, prepare and read, record and write,
// settle. It returns true even when nothing was written, since the items were dealt with; an error
// means the bookkeeping itself failed.
Result<bool> run_e_batch(db::Connection& conn, const std::string& address,
                         const std::vector<QueuedItem>& items) {
  std::vector<QueuedItem> kept_items;
  VEKO_TRY(in_transaction(conn, [&]() -> Result<void> {
    for (const auto& it : items) {
      VEKO_TRY_ASSIGN(bool took, claim(conn, it.id));
      // Items that left the queued state since the batch was read are left to whoever changed
      // them.
      if (took) kept_items.push_back(it);
    }
    return {};
  }));
  if (kept_items.empty()) return true;
  fault_point("apply_batch_claimed");
  VEKO_TRY_ASSIGN(auto controllers, active_controllers(conn));
  std::vector<BatchItem> batch;
  for (const auto& it : kept_items) {
    // This loop runs outside in_transaction because prepare_person opens a transaction of its own.
    // Items settled here drop out and the rest go on.
    auto prepared = prepare_person(conn, controllers, it);
    if (auto* s = std::get_if<Settled>(&prepared)) {
      VEKO_TRY(set_item_state(conn, it.id, s->state, s->msg));
      continue;
    }
    batch.push_back(BatchItem{it.id, std::move(std::get<Prepared>(prepared)), 0, {}});
  }
  if (batch.empty()) return true;
  // All items were selected by the same device key, so the first entry's node holds for the batch.
  const std::uint8_t node = batch.front().p.entry.node;
  auto kept = pre_read(address, node, batch);

  // Controller reads first, then the records of what they decided in one transaction.
  std::vector<Decision> decisions;
  std::string unreadable_text;
  for (const auto& b : batch) {
    // Once one read has failed, the remaining items get their decision without asking the
    // controller again. `decisions` still gets one element per item, so it can be indexed like
    // `batch`.
    if (!unreadable_text.empty()) {
      decisions.push_back(Decision::SkipUnreadable);
      continue;
    }
    std::optional<KeptRecord> mine;
    // If the batch read did not deliver this position, `mine` stays empty and read_before_write
    // does its own request.
    if (auto k = kept.find(b.p.entry.user.user_addr); k != kept.end()) mine = k->second;
    auto held = read_before_write("E", b.p.plan, b.p.entry, mine);
    if (!held) {
      unreadable_text = held.error().message;
      decisions.push_back(Decision::Unreadable);
    } else {
      decisions.push_back(*held ? Decision::Held : Decision::Write);
    }
  }
  std::vector<BatchItem> to_write;
  VEKO_TRY(in_transaction(conn, [&]() -> Result<void> {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      BatchItem& b = batch[i];
      switch (decisions[i]) {
        // These items are already running, and skip_queued_items_unreadable changes queued ones
        // only, so they have to be skipped one by one.
        case Decision::SkipUnreadable:
          VEKO_TRY(set_item_state(conn, b.item_id, "skipped", kUnreadableMessage));
          break;
        case Decision::Unreadable:
          VEKO_TRY(set_item_state(conn, b.item_id, "failed", unreadable_text));
          VEKO_TRY(skip_queued_items_unreadable(conn, b.p.entry.key()));
          break;
        case Decision::Held:
          if (auto r = record_upload_attempt(b.item_id, conn, b.p.plan, b.p.entry); !r)
            VEKO_TRY(set_item_state(conn, b.item_id, "failed", r.error().message));
          break;
        case Decision::Write: {
          VEKO_TRY_ASSIGN(auto attempt, begin_write(conn, b.item_id, b.p.plan, b.p.entry));
          // An empty attempt means that begin_write has already settled the item, so it must not
          // join the write.
          if (!attempt) break;
          b.attempt_id = *attempt;
          // Moves the item out of `batch`; from here on only `to_write` holds its data.
          to_write.push_back(std::move(b));
          break;
        }
      }
    }
    return {};
  }));
  if (to_write.empty()) return true;
  fault_point("apply_batch_recorded");

  // A single remaining person uses the ordinary upload, which takes the alias along; several share
  // one frame.
  if (to_write.size() == 1) {
    auto& b = to_write.front();
    b.result =
        from_upload_result(server::upload_user_e(address, node, b.p.entry.user, b.p.plan.alias));
  } else {
    std::set<std::uint16_t> positions;
    std::vector<CtrlUser> users;
    for (const auto& b : to_write) {
      positions.insert(b.p.entry.user.user_addr);
      users.push_back(b.p.entry.user);
    }
    // Two queued items may concern the same person and so the same position. Comparing the set
    // size with the item count finds this, and the batch is refused before anything is sent.
    Result<protocol::Bytes> frame = positions.size() == to_write.size()
                                        ? protocol::build_persons_frame(node, users)
                                        : fail("批次人員位置不可重複");
    if (!frame) {
      // The attempts are already on record, so each is closed as unconfirmed along with its item.
      VEKO_TRY(in_transaction(conn, [&]() -> Result<void> {
        for (auto& b : to_write) {
          (void)finish_upload_attempt(conn, b.attempt_id, false);
          VEKO_TRY(set_item_state(conn, b.item_id, "failed",
                                  fmt::format("批次未傳送：{}", frame.error().message)));
        }
        return {};
      }));
      return true;
    }
    // The lock spans the write and its read-backs, so no other holder of this lock can change the
    // records in between.
    std::lock_guard lock(server::device_lock(address));
    send_batch(address, node, *frame, to_write);
  }
  fault_point("apply_person_sent");
  // Runs after the device lock is released, so other users of the line do not wait for the
  // database.
  VEKO_TRY(in_transaction(conn, [&]() -> Result<void> {
    for (auto& b : to_write)
      VEKO_TRY(settle_written(conn, b.item_id, b.attempt_id, b.p.plan, b.p.entry, b.result));
    return {};
  }));
  fault_point("apply_batch_settled");
  return true;
}

Result<bool> run_other_kind(db::Connection& conn, const std::string& address, std::int64_t id,
                            const std::string& key, const std::string& kind, std::int64_t user_no) {
  // Another kind of item may change what the controller holds, so H records read before it must
  // not answer a later check.
  forget_read_cache(address);
  VEKO_TRY_ASSIGN(bool took, claim(conn, id));
  // A lost claim still reports true: the queue was not empty, and the next call looks at it
  // afresh.
  if (!took) return true;
  ItemOutcome out = run_item_kind(conn, ItemRef{id, key, kind, user_no});
  VEKO_TRY(set_item_state(conn, id, out.state, out.msg));
  return true;
}

}  // namespace

// ---- results ----
PersonWriteResult from_upload_result(const server::UploadResult& u) {
  using Check = server::UploadResult::Check;
  PersonWriteResult r;
  r.person_acked = u.person_acked;
  // The upload's "not checked" becomes NotRead for the person but NotChecked for the name.
  // NotSupported does not arise here; it is set by the H write.
  switch (u.person) {
    case Check::NotChecked:
      r.person = Person::NotRead;
      break;
    case Check::ReadFailed:
      r.person = Person::ReadFailed;
      break;
    case Check::Differs:
      r.person = Person::Differs;
      break;
    case Check::Verified:
      r.person = Person::Verified;
      break;
  }
  r.diffs = u.person_diffs;
  r.name_acked = u.name_acked;
  switch (u.name) {
    case Check::NotChecked:
      r.name = Name::NotChecked;
      break;
    case Check::ReadFailed:
      r.name = Name::ReadFailed;
      break;
    case Check::Differs:
      r.name = Name::Differs;
      break;
    case Check::Verified:
      r.name = Name::Verified;
      break;
  }
  return r;
}

// A matching person is not enough: the frame must have been acknowledged too, and the name as well
// unless the controller has none. A name that matches without its ACK is not confirmed.
bool write_confirmed(const PersonWriteResult& r) {
  return r.person_acked && r.person == Person::Verified &&
         (r.name == Name::NotSupported || (r.name == Name::Verified && r.name_acked));
}

// The order of the tests decides. An unchecked or unread name gives review even if the person data
// differs, while on an H controller, whose name is NotSupported, the same difference gives failed.
// Person data verified with a differing name is also failed.
std::string_view item_state_for_result(const PersonWriteResult& r) {
  if (write_confirmed(r)) return "verified";
  if (r.person == Person::NotRead) return "review";
  if (r.name == Name::NotChecked || r.name == Name::ReadFailed) return "review";
  if (r.person == Person::ReadFailed) return "review";
  return "failed";
}

// Person problems are reported first; only a verified person reaches the name switch. NotSupported
// passes through both switches to the last sentence.
std::string write_outcome_text(const PersonWriteResult& r) {
  switch (r.person) {
    case Person::NotRead:
      return "卡機沒有確認收到人員資料，寫入結果不明；姓名尚未處理。請先按「再確認一次」，不要直接"
             "重新套用。";
    case Person::ReadFailed:
      return fmt::format(
          "卡機沒有回覆人員資料讀取，尚未確認是否寫入成功；姓名欄位{}"
          "。請先確認連線，再按「再確認一次」。",
          r.name_acked ? "已收到 ACK、尚未讀回驗證" : "未取得確認");
    case Person::Differs:
      return fmt::format("已讀回卡機資料，發現人員資料與系統不同：{}。確認後可按「重新寫入資料」。",
                         fmt::join(r.diffs, "、"));
    case Person::Verified:
      break;
  }
  switch (r.name) {
    case Name::NotChecked:
      return "人員資料已確認，姓名尚未確認寫入；請先按「再確認一次」。";
    case Name::ReadFailed:
      return "人員資料已確認，但姓名欄位讀取失敗。請按「再確認一次」。";
    case Name::Differs:
      return "已讀回卡機資料，發現姓名和系統不同。確認後可按「重新寫入資料」。";
    case Name::Verified:
      return "人員資料與姓名都已確認寫入；讀回核對相符";
    case Name::NotSupported:
      break;
  }
  return "人員資料已確認（此卡機不支援顯示姓名）";
}

std::string_view verify_outcome_text(server::WriteOutcome o) {
  switch (o) {
    case server::WriteOutcome::NoAck:
      return "寫入未取得 ACK，未讀回";
    case server::WriteOutcome::ReadBackFailed:
      return "已寫入但讀回失敗，未能驗證；未自動重寫";
    case server::WriteOutcome::Mismatch:
      return "讀回與寫入不符；未自動重寫";
    case server::WriteOutcome::Verified:
      break;
  }
  return "已讀回核對相符";
}

// Uses the alias, not the name. The comparison before a write and the batch name frame both call
// this, so they agree on encoding and padding.
Name16 controller_name(const PersonApplyPlan& plan) {
  return protocol::pad_name16(protocol::encode_big5(plan.alias));
}

// The mode takes the two low bits of option1 and antipassback adds 128: mode 2 with antipassback
// gives 130, without it 2. Doors, expiry and zone2 have no place in this record, so a change in
// them alone causes no H write.
CtrlUserH h_record_of(const CtrlUser& u) {
  return CtrlUserH{u.card_tag, u.pin,
                   static_cast<std::uint8_t>((u.antipassback ? 128 : 0) + (u.roveva_mode & 3)),
                   u.zone};
}

// Packs card from bit 0, PIN from bit 32, option1 from bit 48 and option2 from bit 56, so records
// compare as one integer. Card 1 with PIN 2 and both options 0 gives 0x200000001.
std::uint64_t packed_h(const CtrlUserH& h) {
  return std::uint64_t{h.card_tag} | (std::uint64_t{h.pin} << 32) |
         (std::uint64_t{h.option1} << 48) | (std::uint64_t{h.option2} << 56);
}

// ---- helpers ----
Result<void> set_item_state(db::Connection& conn, std::int64_t id, std::string_view state,
                            std::string_view msg) {
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state=?1,msg=?2,updated_at=datetime('now') WHERE id=?3",
                   state, msg, id));
  // Storing "verified" also resolves older items and may wake the dispatcher. Inside a caller's
  // transaction these changes belong to it as well.
  if (state == "verified") return release_items_by_readback(conn, id);
  return {};
}

// With an id only that item may settle others; without one, all verified items of the table are
// considered.
Result<void> release_items_by_readback(db::Connection& conn, std::optional<std::int64_t> item_id) {
  struct Settler {
    std::int64_t id, job;
    std::string key;
    std::int64_t user_no;
    std::string kind;
    std::optional<std::int64_t> lift_to;
    std::optional<std::string> lift_users;
  };
  std::vector<Settler> settlers;
  if (item_id) {
    // The full query below walks every verified item of the table to find this one;
    // an item with no older unfinished item on its controller settles nothing.
    VEKO_TRY_ASSIGN(
        bool candidates,
        conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM apply_items s JOIN apply_items old ON "
            "old.device_key=s.device_key AND old.id<s.id AND old.state IN "
            "('failed','skipped','review','paused') WHERE s.id=?1 AND s.state='verified')",
            *item_id));
    if (!candidates) return {};
  }
  {
    // Picks verified items that have an older unfinished item on the same controller, for the same
    // user or within their lift or purge range. An item with a newer verified twin is left out,
    // since the twin covers the same ground. Newest first, so an old item is credited to the
    // latest one able to resolve it.
    VEKO_TRY_ASSIGN(
        auto st,
        conn.prepare(
            "SELECT s.id,s.job_id,s.device_key,s.user_no,s.kind,s.lift_to,s.lift_users FROM "
            "apply_items s\n"
            "        WHERE s.state='verified' AND (?1 IS NULL OR s.id=?1)\n"
            "          AND s.kind IN "
            "('person','clear','clock','timezones','holidays','lift','purge')\n"
            "          AND EXISTS (SELECT 1 FROM apply_items old WHERE "
            "old.device_key=s.device_key\n"
            "            AND (old.user_no=s.user_no OR (old.kind=s.kind AND s.kind IN "
            "('lift','purge')\n"
            "              AND s.lift_to IS NOT NULL AND s.lift_users IS NULL\n"
            "              AND old.user_no>=s.user_no AND old.lift_to<=s.lift_to))\n"
            "            AND old.id<s.id AND old.state IN ('failed','skipped','review','paused'))\n"
            "          AND NOT EXISTS (SELECT 1 FROM apply_items newer WHERE "
            "newer.device_key=s.device_key\n"
            "            AND newer.user_no=s.user_no AND newer.kind=s.kind AND "
            "newer.state='verified'\n"
            "            AND newer.id>s.id AND newer.lift_to IS s.lift_to AND newer.lift_users IS "
            "s.lift_users)\n"
            "        ORDER BY s.id DESC"));
    st.bind_all(item_id);
    // The rows are collected before any update, so the statement is finished when apply_items
    // changes.
    VEKO_TRY(st.each_row([&](db::Statement& r) {
      settlers.push_back({r.int64(0), r.int64(1), r.text(2), r.int64(3), r.text(4), r.opt_int64(5),
                          r.opt_text(6)});
    }));
  }
  for (const auto& s : settlers) {
    // SQLite evaluates the assignments against the old row, so `state` inside the message is still
    // the previous state. Person and clear settle each other, but a person leaves an older clear
    // alone while its pending_clear row is unverified. A verified lift over 1 to 100 without a
    // user list resolves an older 20 to 50 but not 90 to 120. IS is used because lift_to and
    // lift_users may be NULL.
    VEKO_TRY(conn.execute(
        "UPDATE apply_items SET\n"
        "  msg='已由同步工作 #'||?2||' 讀回核對解除。先前狀態：'||state||'；'||msg,\n"
        "  state='resolved',updated_at=datetime('now')\n"
        "WHERE id<?1 AND device_key=?3\n"
        "  AND (user_no=?4 OR (kind=?5 AND kind IN ('lift','purge')\n"
        "    AND ?6 IS NOT NULL AND ?7 IS NULL AND user_no>=?4 AND lift_to<=?6))\n"
        "  AND state IN ('failed','skipped','review','paused')\n"
        "  AND (kind=?5 OR (?5 IN ('person','clear') AND kind IN ('person','clear')))\n"
        "  AND (kind NOT IN ('lift','purge') OR (user_no=?4 AND lift_to IS ?6 AND lift_users IS "
        "?7)\n"
        "    OR (?6 IS NOT NULL AND ?7 IS NULL AND user_no>=?4 AND lift_to<=?6))\n"
        "  AND (kind!='clear' OR ?5!='person' OR NOT EXISTS (\n"
        "    SELECT 1 FROM pending_clear p WHERE p.device_key=?3 AND p.user_no=?4 AND "
        "p.state!='verified'))",
        s.id, s.job, s.key, s.user_no, s.kind, s.lift_to, s.lift_users));
    // Resolving a review item may have removed the last obstacle to this controller's paused
    // items.
    VEKO_TRY(requeue_apply_items(conn, s.key));
  }
  return {};
}

Result<void> requeue_apply_items(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(
      bool review,
      conn.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM apply_items WHERE device_key=?1 AND state='review')", key));
  // One item in review keeps all paused items of the controller waiting, because its real content
  // is still unknown.
  if (review) return {};
  VEKO_TRY_ASSIGN(
      int changed,
      conn.execute("UPDATE apply_items SET state='queued',msg='',updated_at=datetime('now') "
                   "WHERE device_key=?1 AND state='paused'",
                   key));
  // The dispatcher is woken only if something was requeued.
  if (changed > 0) wake_apply_dispatcher();
  return {};
}

// Touches queued items only; one that is already running keeps its state and is settled by its own
// run.
Result<void> skip_queued_items(db::Connection& conn, std::string_view key, std::string_view msg) {
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state='skipped',msg=?1,updated_at=datetime('now')\n"
                   "WHERE device_key=?2 AND state='queued'",
                   msg, key));
  return {};
}

Result<void> skip_queued_items_unreadable(db::Connection& conn, std::string_view key) {
  VEKO_TRY(
      conn.execute("UPDATE apply_items SET state='skipped',msg=?1,updated_at=datetime('now') WHERE "
                   "device_key=?2 "
                   "AND state='queued'",
                   kUnreadableMessage, key));
  return {};
}

// A dirty scan neither blocks sending as 'reading' does nor supplies a capacity as 'complete'
// does, see presend_checks. Scans in other states are left alone.
Result<void> mark_device_scans_dirty(db::Connection& conn, std::string_view key) {
  VEKO_TRY(
      conn.execute("UPDATE device_scans SET state='dirty' WHERE device_key=?1 AND state IN "
                   "('reading','complete')",
                   key));
  return {};
}

Result<void> forget_retired_zone_refs(db::Connection& conn, std::int64_t user_no,
                                      std::string_view key, std::uint8_t zone, std::uint8_t zone2) {
  std::optional<db::Transaction> tx;
  // SQLite cannot nest BEGIN, so a transaction is opened only when the caller has none. In the
  // batch path the delete joins the caller's transaction.
  if (conn.is_autocommit()) {
    VEKO_TRY_ASSIGN(auto t, db::Transaction::begin(conn, db::TxMode::Immediate));
    tx.emplace(std::move(t));
  }
  // The table may not exist in this database; then there is nothing to forget and the call
  // succeeds.
  VEKO_TRY_ASSIGN(bool exists, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' "
                                   "AND name='timezone_retired_refs')"));
  // Keeps the two zones the person now uses: with zone 3 and zone2 0, a reference to zone 5 goes
  // and those to 3 and 0 stay.
  if (exists)
    VEKO_TRY(conn.execute(
        "DELETE FROM timezone_retired_refs WHERE user_no=?1 AND device_key=?2 AND idx!=?3 AND "
        "idx!=?4",
        user_no, key, static_cast<std::int64_t>(zone), static_cast<std::int64_t>(zone2)));
  if (tx) VEKO_TRY(tx->commit());
  return {};
}

// Covers all nodes of the address, as the key's first part alone is compared.
void forget_read_cache(const std::string& address) {
  HCache& c = h_cache();
  std::lock_guard lock(c.mu);
  std::erase_if(c.entries, [&](const auto& e) { return std::get<0>(e.first) == address; });
}

// Looks at every controller in the plan, not only the one about to be written, so a scan running
// on any of them holds the person back.
Result<void> presend_checks(db::Connection& conn, const PersonApplyPlan& plan) {
  for (const auto& e : plan.devices) {
    std::string key = e.key();
    VEKO_TRY_ASSIGN(
        bool reading,
        conn.query_value<bool>(
            "SELECT EXISTS(SELECT 1 FROM device_scans WHERE device_key=?1 AND state='reading')",
            key));
    if (reading) return fail(fmt::format("{} 正在讀取卡機上的人員，請稍候", key));
    if (e.user.roveva_mode == 3 && e.user.pin == 0)
      return fail(
          "管制模式是「讀卡加密碼」，但尚未設定開門密碼；請先補設密碼或改為「讀卡即可」，未傳送");
    // The capacity and duplicate checks below concern the PIN, so modes 0 and 1 and persons
    // without one pass over them.
    if (e.user.roveva_mode < 2 || e.user.pin == 0) continue;
    VEKO_TRY_ASSIGN(
        auto capacity,
        conn.query_optional<std::int64_t>(
            "SELECT capacity FROM device_scans WHERE device_key=?1 AND state='complete' "
            "ORDER BY id DESC LIMIT 1",
            key));
    // Positions count from 0, so a capacity of 1000 accepts user 999 and refuses user 1000.
    // Without a complete scan the capacity is unknown and not tested.
    if (capacity && static_cast<std::int64_t>(plan.user_no) >= *capacity)
      return fail(fmt::format("用戶位置超出 {} 容量", key));
    VEKO_TRY_ASSIGN(auto owner,
                    db::find_pin_owner(conn, e.user.pin, static_cast<std::int64_t>(plan.user_no)));
    if (owner)
      return fail(
          fmt::format("密碼與 #{} {} 相同，請先修改其中一位；未傳送", owner->user_no, owner->name));
  }
  return {};
}

// True means the controller already holds the person, false that a write is needed, and an error
// that this could not be found out. A `kept` record spares the request but is used only for models
// other than H.
Result<bool> read_before_write(std::string_view model, const PersonApplyPlan& plan,
                               const PersonDeviceEntry& e, const std::optional<KeptRecord>& kept) {
  const std::uint16_t pos = e.user.user_addr;
  if (model != "H") {
    CtrlUserE record;
    if (kept) {
      record = kept->user;
    } else {
      auto read = server::read_users_e_locked(e.address, e.node, pos, 1);
      if (!read) return fail("寫入前讀取卡機人員資料失敗；未寫入，工作待核對");
      if (read->empty()) return fail("寫入前人員讀回筆數為 0；未寫入，工作待核對");
      record = read->front();
    }
    // Differing person data already decides for a write, so the name is requested only when the
    // fields match.
    if (!server::person_field_name(e.user, record).empty()) return false;
    Name16 name;
    if (kept) {
      name = kept->name;
    } else {
      auto names = server::read_names_e_locked(e.address, e.node, pos, 1);
      if (!names || names->empty()) return fail("寫入前讀取卡機別名失敗；未寫入，工作待核對");
      name = names->front();
    }
    return name == controller_name(plan);
  }
  std::optional<std::uint64_t> have = take_cached(e.address, e.node, pos);
  if (!have) {
    // Reads up to four positions ahead without passing 65535: position 65534 asks for 2, position
    // 65535 for 1.
    unsigned count = static_cast<unsigned>(std::min<std::uint32_t>(4, 65536u - pos));
    auto many = server::read_users_multi_h(e.address, e.node, pos, count);
    // The first record answers this call and the others wait in the cache for the next persons. An
    // incomplete reply is discarded and the single read below is tried instead.
    if (many && many->size() == count) {
      have = packed_h(many->front());
      for (unsigned i = 1; i < count; ++i)
        store_cached(e.address, e.node, pos + i, packed_h((*many)[i]));
    } else {
      auto one = server::read_user_h_locked(e.address, e.node, pos);
      if (!one) return fail("寫入前讀取卡機人員資料失敗；未寫入，工作待核對");
      have = packed_h(*one);
    }
  }
  return *have == packed_h(h_record_of(e.user));
}

namespace {

// An H controller has no name step, so the name is marked NotSupported from the start and the
// person data alone decides the outcome.
PersonWriteResult write_person_h(const PersonDeviceEntry& e) {
  PersonWriteResult r;
  r.name = Name::NotSupported;
  const CtrlUserH want = h_record_of(e.user);
  // Held until the function returns, so the read-back sees this write and not that of another lock
  // holder.
  std::lock_guard lock(server::device_lock(e.address));
  r.person_acked = server::acknowledged(server::device_request(
      e.address, protocol::build_user_frame_h(e.node, e.user.user_addr, want)));
  if (!r.person_acked) return r;
  auto back = server::read_user_h(e.address, e.node, e.user.user_addr);
  if (!back) {
    r.person = Person::ReadFailed;
    return r;
  }
  // Compares field by field rather than packed, because the names of the differing fields go into
  // the message.
  if (back->card_tag != want.card_tag) r.diffs.emplace_back("卡號");
  if (back->pin != want.pin) r.diffs.emplace_back("密碼");
  if (back->option1 != want.option1) r.diffs.emplace_back("管制模式/一進一出");
  if (back->option2 != want.option2) r.diffs.emplace_back("時段");
  r.person = r.diffs.empty() ? Person::Verified : Person::Differs;
  return r;
}

}  // namespace

// An error means the work could not be recorded; a write that was sent but not proven comes back
// as a normal result. The evidence is opened before the traffic and closed after it, and the order
// must stay so.
Result<PersonWriteResult> apply_person_item(db::Connection& conn, const PersonApplyPlan& plan,
                                            const PersonDeviceEntry& e) {
  auto attempt = begin_upload_attempt(conn, plan, e);
  if (!attempt) return fail("無法儲存套用紀錄，未傳送此卡機");
  if (!mark_device_scans_dirty(conn, e.key())) return fail("無法更新卡機讀取紀錄，未傳送此卡機");
  PersonWriteResult r;
  // The model chooses the protocol: H has its own record and no name, the others get the upload
  // with the alias.
  if (server::device_model(conn, e.key()) == "H")
    r = write_person_h(e);
  else
    r = from_upload_result(server::upload_user_e(e.address, e.node, e.user, plan.alias));
  fault_point("apply_person_sent");
  bool confirmed = write_confirmed(r);
  if (!finish_upload_attempt(conn, *attempt, confirmed))
    return fail("卡機已嘗試套用，但結果無法存檔，狀態待核對");
  // As in settle_written, zone references go only after a confirmed write. A failure here is
  // reported even though the controller data is right.
  if (confirmed &&
      !forget_retired_zone_refs(conn, plan.user_no, e.key(), e.user.zone, e.user.zone2))
    return fail("人員已讀回相符，但時段保留狀態尚待核對");
  return r;
}

Result<void> store_readback_evidence(db::Connection& conn, const PersonApplyPlan& plan,
                                     const PersonDeviceEntry& e) {
  // The && chain stops at the first failure: without an active person id nothing is inserted, and
  // without the row no zone reference is deleted. All failures share one message.
  auto person_id = db::active_person_id(conn, static_cast<std::int64_t>(plan.user_no));
  bool stored =
      person_id &&
      conn.execute(
              "INSERT INTO "
              "device_upload_attempts(device_key,user_no,preview_token,allowed,door_bits,state,"
              "operation,started_at,finished_at,person_id,fingerprint) "
              "VALUES(?1,?2,?3,?4,?5,'verified',"
              "'readback',datetime('now'),datetime('now'),?6,?7)",
              e.key(), static_cast<std::int64_t>(plan.user_no), plan.preview_token, e.allowed,
              static_cast<std::int64_t>(e.user.doors), *person_id, person_fingerprint(plan, e))
          .has_value() &&
      forget_retired_zone_refs(conn, plan.user_no, e.key(), e.user.zone, e.user.zone2).has_value();
  if (!stored) return fail("卡機資料已相符，但無法保存讀回證據；工作待核對");
  return {};
}

Result<void> record_upload_attempt(std::int64_t item_id, db::Connection& conn,
                                   const PersonApplyPlan& plan, const PersonDeviceEntry& e) {
  // The evidence comes first, so a failure here returns before the item can be marked verified.
  VEKO_TRY(store_readback_evidence(conn, plan, e));
  return set_item_state(conn, item_id, "verified", "寫入前讀回已相符；本次未寫入");
}

// Single-item path for all H persons and for a lone person of other models. False means only that
// no person item is queued; every settled item, whatever its outcome, returns true.
Result<bool> run_person_item(db::Connection& conn, const std::string& address) {
  VEKO_TRY_ASSIGN(auto item, oldest_person_item(conn, address));
  if (!item) return false;
  VEKO_TRY_ASSIGN(auto reason, device_skip_reason(conn, item->device_key));
  if (reason) {
    // The reason concerns the controller, so its whole queue is skipped in one go and not just
    // this item.
    VEKO_TRY(skip_queued_items(conn, item->device_key, *reason));
    return true;
  }
  VEKO_TRY_ASSIGN(bool took, claim(conn, item->id));
  if (!took) return true;
  VEKO_TRY_ASSIGN(auto controllers, active_controllers(conn));
  auto prepared = prepare_person(conn, controllers, *item);
  if (auto* s = std::get_if<Settled>(&prepared)) {
    VEKO_TRY(set_item_state(conn, item->id, s->state, s->msg));
    return true;
  }
  // A reference into `prepared`, which must therefore stay alive until the item is settled.
  const Prepared& p = std::get<Prepared>(prepared);
  std::string model = server::device_model(conn, item->device_key);
  bool unreadable = false;
  // There is no batch read here, so nothing is kept; the check asks the controller, or for H first
  // the read-ahead cache.
  VEKO_TRY_ASSIGN(bool write, check_held(conn, item->id, model, p, std::nullopt, unreadable));
  if (!write) return true;
  auto r = apply_person_item(conn, p.plan, p.entry);
  if (!r) {
    VEKO_TRY(set_item_state(conn, item->id, "failed", r.error().message));
    return true;
  }
  VEKO_TRY(set_item_state(conn, item->id, item_state_for_result(*r), result_message(*r)));
  return true;
}

// One call handles one item, one batch or one skipped controller queue. True tells the caller to
// call again, false that the address has no queued item left.
Result<bool> run_apply_items(db::Connection& conn, const std::string& address) {
  std::int64_t id = 0, user_no = 0;
  std::string key, kind;
  {
    // The block ends the statement before the item is worked on, so no read stays open during the
    // controller exchange and the updates.
    VEKO_TRY_ASSIGN(
        auto st, conn.prepare("SELECT q.id,q.device_key,q.kind,q.user_no FROM apply_items q WHERE "
                              "q.state='queued' AND q.device_key LIKE ?1 ORDER BY q.id LIMIT 1"));
    st.bind_all(like_pattern(address));
    VEKO_TRY_ASSIGN(bool found, st.step());
    if (!found) {
      // With the queue empty, nothing is left to use the read-ahead records, and the next job
      // starts with fresh reads.
      forget_read_cache(address);
      return false;
    }
    id = st.int64(0);
    key = st.text(1);
    kind = st.text(2);
    user_no = st.int64(3);
  }
  VEKO_TRY_ASSIGN(auto reason, device_skip_reason(conn, key));
  if (reason) {
    VEKO_TRY(skip_queued_items(conn, key, *reason));
    return true;
  }
  // The oldest item decides, whatever its kind, so items of different kinds keep their queue
  // order.
  if (kind != "person") return run_other_kind(conn, address, id, key, kind, user_no);
  if (server::device_model(conn, key) == "H") return run_person_item(conn, address);
  VEKO_TRY_ASSIGN(auto batch, person_batch(conn, key));
  // A batch needs at least two persons. With fewer, the single path picks the oldest person item
  // itself.
  if (batch.size() <= 1) return run_person_item(conn, address);
  return run_e_batch(conn, address, batch);
}

}  // namespace veko::event
