/*
 * Removes one old, rejected event from the head of a controller's queue at an administrator's
 * request, and records why a device's queue is held. The request enters the collection gate, then
 * the account, receipt, device and hold are checked before the device lock is taken and the live
 * head is compared with the stored frame. An advance row is committed before the removal is sent,
 * and the receipt is purged only once that row reads confirmed. Many checks are repeated on
 * purpose, since the database or the queue may change between the steps.
 */
#include "event/holds.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <mutex>

#include "clock/datetime.h"
#include "event/gate.h"
#include "event/queue.h"
#include "event/receipts.h"
#include "protocol/events.h"
#include "server/transport.h"

namespace veko::event {
namespace {

using protocol::Bytes;

constexpr std::string_view kChanged = "卡機最舊事件已變更；維持暫停，沒有移除任何事件";
constexpr std::int64_t kOldEventDays = 1825;

auto refuse(std::string_view text) { return fail(std::string(text)); }

struct IsolationReceipt {
  std::string source_device;
  // Serves as the event's identity: the queue head is compared with it byte for byte.
  Bytes raw_frame;
  std::uint8_t requested_node = 0;
  std::string state, detail;
};

Result<IsolationReceipt> read_isolation_receipt(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT source_device,raw_frame,requested_node,state,detail "
                                        "FROM event_receipts WHERE id=?1"));
  st.bind(1, id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("查無事件收據", "not_found");
  return IsolationReceipt{st.text(0), st.blob(1), static_cast<std::uint8_t>(st.int64(2)), st.text(3), st.text(4)};
}

// Reads role and enabled flag afresh on each call, so a right withdrawn midway is noticed at the
// next check. An unknown account gives false.
Result<bool> enabled_admin(db::Connection& conn, std::int64_t actor) {
  return conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM auth_accounts WHERE id=?1 AND role='admin' AND enabled=1)", actor);
}

// Reads the receipt again inside the caller's transaction, because the copy isolate holds was read
// earlier. A receipt that has gone is an error, not false.
Result<bool> still_source_mismatch(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto r, read_isolation_receipt(conn, id));
  return r.state == "rejected" && r.detail == "source_mismatch";
}

struct DeviceRow {
  std::string address;
  std::int64_t node = 0;
  std::string model;
  bool retired = false;
};

Result<std::optional<DeviceRow>> read_device(db::Connection& conn, std::string_view key) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT address,node,model,retired_at FROM configured_devices "
                                        "WHERE device_key=?1"));
  st.bind(1, key);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<DeviceRow>{};
  return std::optional<DeviceRow>(DeviceRow{st.text(0), st.int64(1), st.text(2), !st.is_null(3)});
}

// Step 10: records the removal attempt after proving everything again. A refused
// administrator right changes nothing; any other failure holds the device.
Result<std::int64_t> prepare_isolation(db::Connection& conn, std::int64_t receipt_id, std::int64_t actor,
                                       const IsolationReceipt& receipt, const QueueObservation& obs,
                                       std::int64_t session, const AuditWriter& write_audit) {
  // The advance must be committed on its own, so no outer transaction may be open. The position is
  // unsigned while an SQLite integer is signed 64-bit; the largest signed value is refused too.
  if (!conn.is_autocommit() || obs.position >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return refuse("invalid_queue_evidence");
  // Immediate mode takes the write lock at the start, so no other connection can change the
  // receipt, session or advances between these proofs and the commit.
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(bool mismatch, still_source_mismatch(conn, receipt_id));
  if (!mismatch) return refuse("receipt_not_source_mismatch");
  VEKO_TRY_ASSIGN(bool admin, enabled_admin(conn, actor));
  // The not_admin code tells isolate to skip the hold that it sets for the other errors from here.
  if (!admin) return fail("admin_required_for_event_isolation", "not_admin");
  VEKO_TRY(check_queue_isolation(receipt.raw_frame, receipt.requested_node));
  // An empty queue is refused like a different head: only the receipt's exact frame on its own
  // device may be removed.
  if (obs.device != receipt.source_device || !obs.head || *obs.head != receipt.raw_frame)
    return refuse("head_or_session_mismatch");
  VEKO_TRY(write_audit(conn, actor, "event_receipt_isolate_approve", std::to_string(receipt_id), "approved"));
  VEKO_TRY(verify_receipt(conn, receipt_id));
  // The session must still be active under the same epoch as the observation.
  VEKO_TRY_ASSIGN(bool active, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM queue_sessions WHERE id=?1 AND device=?2 "
                                   "AND epoch=?3 AND state='active')",
                                   session, obs.device, obs.epoch));
  if (!active) return refuse("queue_session_not_active");
  // An advance in one of these states has no settled outcome. If it had already moved the queue, a
  // second removal could hit a different event.
  VEKO_TRY_ASSIGN(bool open, conn.query_value<bool>(
                                 "SELECT EXISTS(SELECT 1 FROM queue_advances WHERE device=?1 AND state IN "
                                 "('prepared','inflight','acknowledged','uncertain'))",
                                 obs.device));
  if (open) return refuse("queue_advance_unresolved");
  VEKO_TRY_ASSIGN(std::int64_t advance, insert_prepared_advance(conn, session, receipt_id, obs, ""));
  // Committed before isolate sends the removal, so a stop after this point leaves a row that shows
  // what was prepared.
  VEKO_TRY(tx.commit());
  return advance;
}

// Step 13: the receipt's event is proven removed; purge what is left of it.
Result<void> finish_isolation(db::Connection& conn, std::int64_t receipt_id, std::int64_t advance,
                              std::int64_t actor, const IsolationReceipt& receipt, const AuditWriter& write_audit) {
  VEKO_TRY_ASSIGN(auto reason, conn.query_value<std::string>("SELECT reason FROM queue_advances WHERE id=?1", advance));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  // The event has already left the controller by now. A right withdrawn meanwhile stops the purge,
  // and the frame and receipt stay stored.
  VEKO_TRY_ASSIGN(bool admin, enabled_admin(conn, actor));
  if (!admin) return refuse("admin_required_for_event_isolation");
  VEKO_TRY_ASSIGN(bool remains, conn.query_value<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM event_receipts WHERE id=?1 AND source_device=?2 "
                                    "AND state IN ('rejected','isolated') AND detail='source_mismatch')",
                                    receipt_id, receipt.source_device));
  // A receipt that still stands as a source mismatch may go only if the advance was closed with a
  // reason that begins with discarded: and not with some other reason.
  if (remains && !reason.starts_with("discarded:")) return refuse("receipt_isolation_finalize_conflict");
  // The advance row has its own copy of the frame, which deleting the receipt would leave behind.
  // The row stays, with the frame emptied.
  VEKO_TRY(conn.execute("UPDATE queue_advances SET raw_frame=x'' WHERE id=?1", advance));
  VEKO_TRY(conn.execute("DELETE FROM event_receipts WHERE id=?1 AND source_device=?2", receipt_id,
                        receipt.source_device));
  // The audit writer gets the same connection before the commit, so its entry belongs to the same
  // transaction as the purge.
  VEKO_TRY(write_audit(conn, actor, "event_receipt_isolate_result", std::to_string(receipt_id),
                       "confirmed_and_purged"));
  return tx.commit();
}

// Session of step 8: the open one, or a new one whose head is the receipt's frame.
Result<std::pair<std::int64_t, std::string>> isolation_session(db::Connection& conn, const QueueContext& base,
                                                               const IsolationReceipt& receipt) {
  // The newest active or blocked session decides. A blocked one is refused, not replaced by a new
  // session.
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT id,epoch,state FROM queue_sessions WHERE device=?1 AND state IN "
                                        "('active','blocked') ORDER BY id DESC LIMIT 1"));
  st.bind(1, base.device);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (row) {
    if (st.text(2) == "blocked") return refuse("佇列工作階段已停住；不可自動略過或重送");
    return std::pair{st.int64(0), st.text(1)};
  }
  VEKO_TRY_ASSIGN(auto stamp, conn.query_value<std::string>("SELECT strftime('%Y%m%d%H%M%f','now')"));
  QueueContext ctx = base;
  // Process id plus a UTC time down to milliseconds keeps the epochs of separate attempts apart.
  ctx.epoch = fmt::format("E-isolate-{}-{}", getpid(), stamp);
  VEKO_TRY_ASSIGN(auto obs, observe_queue_head(ctx, base.device));
  // Compared before open_queue_session, so a changed head does not get a session opened for it.
  if (!obs.head || *obs.head != receipt.raw_frame) return refuse(kChanged);
  VEKO_TRY_ASSIGN(auto id, open_queue_session(conn, obs));
  return std::pair{id, ctx.epoch};
}

// Only a hold set for one of these two receipt reasons qualifies. With no hold, or one for another
// cause, removing this event would not settle why the device stands still.
Result<void> held_for_unverified_receipt(db::Connection& conn, const std::string& key) {
  VEKO_TRY_ASSIGN(auto hold, conn.query_optional<std::string>("SELECT reason FROM queue_holds WHERE device=?1", key));
  if (!hold || (*hold != "receipt_not_verified" && *hold != "receipt_source_mismatch"))
    return refuse("設備目前不是因未核對事件而暫停");
  VEKO_TRY_ASSIGN(bool open, conn.query_value<bool>(
                                 "SELECT EXISTS(SELECT 1 FROM queue_advances WHERE device=?1 AND state IN "
                                 "('prepared','inflight','acknowledged','uncertain'))",
                                 key));
  if (open) return refuse("設備有尚未核對的移除工作；先完成唯讀狀態確認");
  return {};
}

// The isolation with the gate held: steps 2 to 13.
Result<void> isolate(db::Connection& conn, std::int64_t receipt_id, std::int64_t actor, const AuditWriter& audit) {
  // The right comes first: a refused request must leave every table as it was.
  VEKO_TRY_ASSIGN(bool admin, enabled_admin(conn, actor));
  if (!admin) return refuse("admin_required_for_event_isolation");
  VEKO_TRY_ASSIGN(auto receipt, read_isolation_receipt(conn, receipt_id));
  if (receipt.state != "rejected" || receipt.detail != "source_mismatch")
    return refuse("這筆收據已變更或不是來源站號不符");
  // Judges the stored frame before the controller is contacted; prepare_isolation repeats it
  // inside its transaction.
  VEKO_TRY(check_queue_isolation(receipt.raw_frame, receipt.requested_node));
  VEKO_TRY_ASSIGN(auto device, read_device(conn, receipt.source_device));
  if (!device || device->node != receipt.requested_node || device->model != "E" || device->retired)
    return refuse("只允許對仍啟用的 E 系列來源站號不符事件執行此操作");
  VEKO_TRY(held_for_unverified_receipt(conn, receipt.source_device));

  // Held until isolate returns, so no other user of this lock can reach the controller between the
  // look at the head and the removal.
  std::lock_guard controller(server::device_lock(device->address));
  QueueContext ctx{std::nullopt, receipt.source_device, "", &conn, device->address, true,
                   static_cast<std::uint8_t>(device->node)};
  VEKO_TRY_ASSIGN(auto session, isolation_session(conn, ctx, receipt));
  ctx.session_id = session.first;
  ctx.epoch = session.second;
  // Looks at the head with the session's id and epoch in the context. For a reused session this is
  // the first comparison; for a new one it repeats the check just before the removal is prepared.
  VEKO_TRY_ASSIGN(auto obs, observe_queue_head(ctx, receipt.source_device));
  if (obs.device != receipt.source_device || !obs.head || *obs.head != receipt.raw_frame) return refuse(kChanged);

  auto advance = prepare_isolation(conn, receipt_id, actor, receipt, obs, session.first, audit);
  if (!advance) {
    if (advance.error().has_code("not_admin")) return refuse(advance.error().message);
    // This replaces the earlier hold reason. Unless the new text is one of the two that
    // held_for_unverified_receipt accepts, a repeated request is refused there.
    VEKO_TRY(set_queue_hold(conn, receipt.source_device, advance.error().message));
    return std::unexpected(advance.error());
  }
  // An error does not tell whether the controller removed the event. The device is held, the audit
  // entry says unconfirmed, and nothing is sent again from here.
  if (auto sent = advance_queue(conn, *advance, ctx); !sent) {
    const std::string e = sent.error().message;
    VEKO_TRY(set_queue_hold(conn, receipt.source_device, e));
    VEKO_TRY(audit(conn, actor, "event_receipt_isolate_result", std::to_string(receipt_id), "unconfirmed:" + e));
    return refuse(fmt::format("移除結果未能核實，設備維持暫停：{}", e));
  }
  VEKO_TRY_ASSIGN(auto state, conn.query_value<std::string>("SELECT state FROM queue_advances WHERE id=?1", *advance));
  // A successful call is not enough: the stored state must be confirmed before the receipt is
  // purged.
  if (state != "confirmed") return refuse("queue_advance_not_confirmed");
  return finish_isolation(conn, receipt_id, *advance, actor, receipt, audit);
}

}  // namespace

// Keeps one row per device: a second hold overwrites the reason and restarts held_at, so only the
// latest cause can be read back.
Result<void> set_queue_hold(db::Connection& conn, std::string_view key, std::string_view reason) {
  VEKO_TRY(conn.execute("INSERT INTO queue_holds(device,reason) VALUES(?1,?2) "
                        "ON CONFLICT(device) DO UPDATE SET reason=?2,held_at=datetime('now')",
                        key, reason));
  return {};
}

// Judges the frame alone, without the database. The node in the event must differ from the
// requested one, since an event that matches its station is no source mismatch.
Result<void> check_queue_isolation(protocol::ByteView raw, std::uint8_t requested_node) {
  auto frame = protocol::parse_short_frame(raw);
  if (!frame) return refuse("receipt_checksum");
  auto e = protocol::decode_event_record(*frame);
  if (!e) return refuse("receipt_payload");
  if (e->node == requested_node || e->func_code != 24 || frame->dest != 0)
    return refuse("isolation_requires_old_power_restore_source_mismatch");
  // The date must be proven valid before the day count below is computed from it.
  if (!event_time_valid(*e)) return refuse("event_time_invalid");
  auto now = now_utc();
  if (!now) return std::unexpected(now.error());
  // Counts whole local days from a two-digit year, so 19 means 2019. An age of exactly 1825 days
  // is refused and 1826 passes; a future date gives a negative age and is refused too.
  if (to_local(*now).date.days - days_from_civil(2000 + e->year, e->month, e->day) <= kOldEventDays)
    return refuse("isolation_event_not_old");
  return {};
}

Result<void> resolve_queue_evidence(db::Connection& conn, std::int64_t receipt_id, std::int64_t actor,
                                    const AuditWriter& write_audit) {
  // The guard lives until isolate has returned, so a pause cannot take effect in the middle of a
  // removal.
  auto guard = enter_collection_gate();
  if (!guard) return refuse("系統更新準備中，請稍後重試");
  return isolate(conn, receipt_id, actor, write_audit);
}

}  // namespace veko::event
