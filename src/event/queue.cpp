/*
 * Removes events from a controller's queue one by one and proves each removal by observing the
 * queue before and after. insert_prepared_advance records the planned removal; advance_queue
 * checks the head again, commits the row as inflight, sends, and hands over to reconcile_advance,
 * which confirms it when the position has grown by exactly one. Failed reads or doubtful results
 * mark the row uncertain and block the session; reconcile_advance can settle such a row later if a
 * send was started, and sends no removal itself. Epochs starting with "H-" get their position from
 * stored advances, others from the controller's out pointer.
 */
#include "event/queue.h"

#include <limits>

#include "event/fault_point.h"
#include "event/receipts.h"
#include "protocol/frame.h"
#include "server/operations.h"
#include "server/transport.h"

namespace veko::event {
namespace {

using protocol::Bytes;
using protocol::ByteView;

constexpr std::uint8_t kReadEvent = 0x25;
constexpr std::uint8_t kRemoveEvent = 0x37;

auto code(std::string_view c) { return fail(std::string(c)); }

Result<void> refuse_outer_transaction(db::Connection& conn) {
  if (!conn.is_autocommit()) return code("outer_transaction");
  return {};
}

// Given both ends, std::equal also compares the lengths. An absent head equals nothing, not even
// an empty frame.
bool frames_equal(const std::optional<Bytes>& a, ByteView b) {
  return a && std::equal(a->begin(), a->end(), b.begin(), b.end());
}

// Only the head is read here, so the position is worked out from the session's stored advances.
// Two equal reads in a row stand in for a pointer check: if they differ, the observation is
// refused.
Result<QueueObservation> observe_h(const QueueContext& ctx) {
  VEKO_TRY_ASSIGN(Bytes first, read_queue_head(ctx.address, ctx.node, ctx.lock_held));
  VEKO_TRY_ASSIGN(Bytes second, read_queue_head(ctx.address, ctx.node, ctx.lock_held));
  if (first != second) return code("queue_moved_during_observe");
  auto frame = protocol::parse_short_frame(first);
  if (!frame) return code("head_frame_invalid");
  if (frame->dest != 0) return code("head_reply_unrecognized");
  QueueObservation obs{ctx.device, ctx.epoch, std::nullopt, 0};
  // Up to 20 data bytes are not taken as an event: such a reply must be an acknowledgement and
  // leaves head unset, meaning an empty queue. Longer data is kept as the whole head frame.
  if (frame->data.size() <= 20) {
    if (frame->code != protocol::kReplyAck) return code("head_reply_unrecognized");
  } else {
    obs.head = std::move(first);
  }
  if (!ctx.session_id) return obs;
  // A session's advances carry its device and epoch; naming them lets the lookup
  // use the (device,epoch,position) key instead of reading every advance ever made.
  VEKO_TRY_ASSIGN(auto st, ctx.conn->prepare("SELECT position,raw_frame FROM queue_advances WHERE device=?2 AND "
                                             "epoch=?3 AND session_id=?1 ORDER BY position DESC LIMIT 1"));
  st.bind(1, *ctx.session_id);
  st.bind(2, ctx.device);
  st.bind(3, ctx.epoch);
  VEKO_TRY_ASSIGN(bool row, st.step());
  // If the last advance, at position 4, still matches the head, the position is 4; another head or
  // an empty queue gives 5. A discarded advance has its stored frame emptied on confirmation, so
  // it also gives 5. With no advance yet the position stays 0.
  if (row) {
    const Bytes last = st.blob(1);
    obs.position = static_cast<std::uint64_t>(st.int64(0)) + (frames_equal(obs.head, last) ? 0 : 1);
  }
  return obs;
}

// The two status reads bracket the head read: out pointer 120 both times ties the head to position
// 120, while 121 the second time refuses it. The event count is not compared, so events added
// meanwhile do not cause a refusal.
Result<QueueObservation> observe_e(const QueueContext& ctx) {
  VEKO_TRY_ASSIGN(auto s1, read_queue_status(ctx.address, ctx.node, ctx.lock_held));
  QueueObservation obs{ctx.device, ctx.epoch, std::nullopt, s1.out_ptr};
  if (s1.event_count != 0) {
    VEKO_TRY_ASSIGN(Bytes head, read_queue_head(ctx.address, ctx.node, ctx.lock_held));
    obs.head = std::move(head);
  }
  VEKO_TRY_ASSIGN(auto s2, read_queue_status(ctx.address, ctx.node, ctx.lock_held));
  if (s2.out_ptr != s1.out_ptr) return code("queue_moved_during_observe");
  return obs;
}

struct ReceiptRow {
  std::string source_device;
  Bytes raw_frame;
  std::int64_t requested_node = 0;
  std::int64_t parser_version = 0;
  std::string state;
  std::optional<std::int64_t> event_id;
  std::string detail;
};

Result<ReceiptRow> read_receipt_row(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT source_device,raw_frame,requested_node,parser_version,state,"
                                        "event_id,detail FROM event_receipts WHERE id=?1"));
  st.bind(1, id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("查無事件收據", "not_found");
  return ReceiptRow{st.text(0), st.blob(1), st.int64(2), st.int64(3), st.text(4), st.opt_int64(5), st.text(6)};
}

// Proves that the access event (and for an allowed card read its punch and link)
// are stored exactly as the frame says.
Result<void> verify_persisted(db::Connection& conn, const ReceiptRow& r) {
  auto frame = protocol::parse_short_frame(r.raw_frame);
  if (!frame) return code("receipt_checksum");
  auto e = protocol::decode_event_record(*frame);
  if (!e) return code("receipt_payload");
  if (frame->dest != 0 || e->node != r.requested_node) return code("receipt_source");
  VEKO_TRY_ASSIGN(bool stored, conn.query_value<bool>(
                                   "SELECT EXISTS(SELECT 1 FROM roveva_events WHERE id=?1 AND source_device=?2 "
                                   "AND node=?3 AND event_time=?4 AND func_code=?5 AND user_no=?6 AND card_tag=?7 "
                                   "AND port=?8)",
                                   *r.event_id, r.source_device, static_cast<int>(e->node),
                                   protocol::event_time_text(*e), static_cast<int>(e->func_code),
                                   static_cast<int>(e->user_addr), static_cast<std::int64_t>(e->card_tag),
                                   static_cast<int>(e->port)));
  if (!stored) return code("persisted_event_mismatch");
  if (e->func_code != 11) return {};
  VEKO_TRY_ASSIGN(bool punched, conn.query_value<bool>(
                                    "SELECT EXISTS(SELECT 1 FROM event_punch_links l JOIN punches p ON "
                                    "p.user_no=l.user_no AND p.date=l.date AND p.time=l.time WHERE l.event_id=?1 "
                                    "AND l.user_no=?2 AND l.date=?3 AND l.time=?4)",
                                    *r.event_id, static_cast<int>(e->user_addr),
                                    protocol::format_event_clock_text(*e), protocol::event_time_hhmm(*e)));
  if (!punched) return code("persisted_attendance_missing");
  return {};
}

// The advance keeps its own copy of device and frame. Comparing it with the receipt catches a
// receipt altered after the advance was prepared.
Result<void> verify_matches_advance(db::Connection& conn, const QueueAdvance& a) {
  VEKO_TRY_ASSIGN(auto v, verify_receipt(conn, a.receipt_id));
  if (v.source_device != a.device || v.raw_frame != a.raw_frame) return code("receipt_changed");
  return {};
}

}  // namespace

bool is_h_epoch(std::string_view epoch) { return epoch.starts_with("H-"); }

// With lock_held the caller already has the controller's lock and the frame goes out directly;
// otherwise exchange_locked covers just this one exchange.
Result<Bytes> queue_request(const std::string& address, std::uint8_t node, ByteView frame, bool lock_held) {
  auto reply = lock_held ? server::device_request(address, frame) : server::exchange_locked(address, node, frame);
  if (!reply) return fail(reply.error().message);
  return reply;
}

Result<Bytes> read_queue_head(const std::string& address, std::uint8_t node, bool lock_held) {
  return queue_request(address, node, protocol::build_frame(node, kReadEvent), lock_held);
}

Result<protocol::QueueStatus> read_queue_status(const std::string& address, std::uint8_t node, bool lock_held) {
  // The status query is the read command with three 0xFF data bytes; with no data the same command
  // reads the head.
  static constexpr std::uint8_t kStatusQuery[] = {0xFF, 0xFF, 0xFF};
  VEKO_TRY_ASSIGN(Bytes reply, queue_request(address, node, protocol::build_frame(node, kReadEvent, kStatusQuery),
                                             lock_held));
  auto frame = protocol::parse_short_frame(reply);
  if (!frame) return code("queue_status_frame");
  auto status = protocol::decode_queue_status(*frame);
  if (!status) return code("queue_status_unrecognized");
  return *status;
}

Result<QueueObservation> observe_queue_head(const QueueContext& ctx, std::string_view key) {
  // Keeps a reading from one controller from serving as proof for another's advance.
  if (ctx.device != key) return code("device_mismatch");
  return is_h_epoch(ctx.epoch) ? observe_h(ctx) : observe_e(ctx);
}

Result<std::int64_t> open_queue_session(db::Connection& conn, const QueueObservation& obs) {
  // Autocommit means the session row is committed before its id is returned. The position is
  // limited because it is stored as a signed 64-bit number.
  if (!conn.is_autocommit() || obs.device.empty() || obs.epoch.empty() ||
      obs.position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return code("invalid_queue_evidence");
  VEKO_TRY(conn.execute("INSERT INTO queue_sessions(device,epoch) VALUES(?1,?2)", obs.device, obs.epoch));
  return conn.last_insert_rowid();
}

Result<VerifiedReceipt> verify_receipt(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto sync, conn.query_value<std::int64_t>("PRAGMA synchronous"));
  // SQLite's 2 is FULL. The removal deletes the controller's copy, so the receipt must be able to
  // survive a power loss first; any other level, EXTRA (3) included, is refused.
  if (sync != 2) return code("full_durability_required");
  VEKO_TRY_ASSIGN(ReceiptRow r, read_receipt_row(conn, id));
  VerifiedReceipt v{r.source_device, r.raw_frame, static_cast<std::uint8_t>(r.requested_node)};
  // A receipt with a reason code is not parsed or matched with an event; its frame only has to
  // hold 1 to kMaxReceiptFrame bytes.
  if (receipt_reason_code(r.state, r.detail, r.event_id.has_value())) {
    if (r.raw_frame.empty() || r.raw_frame.size() > kMaxReceiptFrame) return code("receipt_not_verified");
    return v;
  }
  // The second byte counts what follows it: 10 means a frame of 12 bytes. The size test comes
  // first so that this byte exists.
  if (r.parser_version != kParserVersion || r.raw_frame.size() < 2 ||
      static_cast<std::size_t>(r.raw_frame[1]) + 2 != r.raw_frame.size() || r.state != "parsed" || !r.event_id)
    return code("receipt_not_verified");
  VEKO_TRY(verify_persisted(conn, r));
  return v;
}

Result<QueueAdvance> load_queue_advance(db::Connection& conn, std::int64_t id) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT session_id,receipt_id,device,epoch,position,raw_frame,state "
                                        "FROM queue_advances WHERE id=?1"));
  st.bind(1, id);
  VEKO_TRY_ASSIGN(bool row, st.step());
  if (!row) return fail("查無佇列移除紀錄", "not_found");
  return QueueAdvance{st.int64(0), st.int64(1), st.text(2), st.text(3), st.int64(4), st.blob(5), st.text(6)};
}

// Returns a failure even when its update succeeds: the reason becomes the error, so callers return
// the call itself. Row and session change in one transaction. A confirmed advance is not touched,
// and a row already uncertain takes the new reason.
Result<void> mark_advance_uncertain(db::Connection& conn, std::int64_t id, std::int64_t session,
                                    std::string_view reason) {
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE queue_advances SET state='uncertain',reason=?1 WHERE id=?2 "
                                            "AND state IN ('prepared','inflight','acknowledged','uncertain')",
                                            reason, id));
  if (changed != 1) return code("attempt_state_changed");
  VEKO_TRY(conn.execute("UPDATE queue_sessions SET state='blocked' WHERE id=?1", session));
  VEKO_TRY(tx.commit());
  return code(reason);
}

Result<std::int64_t> insert_prepared_advance(db::Connection& conn, std::int64_t session, std::int64_t receipt,
                                             const QueueObservation& obs, std::string_view reason) {
  // Both callers proved that the session has the observation's device and epoch.
  VEKO_TRY_ASSIGN(auto last, conn.query_value<std::optional<std::int64_t>>(
                                 "SELECT MAX(position) FROM queue_advances WHERE device=?2 AND epoch=?3 AND "
                                 "session_id=?1 AND state='confirmed'",
                                 session, obs.device, obs.epoch));
  // After a confirmed position 4 only 5 is accepted, since a gap could mean an event left the
  // queue without an advance. Without a confirmed one the session starts at the observed position.
  if (last && *last + 1 != static_cast<std::int64_t>(obs.position)) return code("nonconsecutive_occurrence");
  if (!obs.head) return code("invalid_queue_evidence");
  VEKO_TRY(conn.execute("INSERT INTO queue_advances(session_id,receipt_id,device,epoch,position,raw_frame,reason) "
                        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                        session, receipt, obs.device, obs.epoch, static_cast<std::int64_t>(obs.position),
                        db::Blob{*obs.head}, reason));
  return conn.last_insert_rowid();
}

// The length byte must match, and the data must be 1 to 11 bytes starting with the node. H epochs
// also accept exactly 6 bytes starting with 0.
bool removal_acknowledged(ByteView reply, std::uint8_t node, std::string_view epoch) {
  if (reply.size() < 2 || static_cast<std::size_t>(reply[1]) + 2 != reply.size()) return false;
  auto f = protocol::parse_short_frame(reply);
  if (!f || f->code != protocol::kReplyAck || f->dest != 0) return false;
  if (f->data.empty() || f->data.size() > 11) return false;
  return f->data[0] == node || (is_h_epoch(epoch) && f->data.size() == 6 && f->data[0] == 0);
}

Result<void> advance_queue(db::Connection& conn, std::int64_t id, const QueueContext& ctx) {
  VEKO_TRY(refuse_outer_transaction(conn));
  VEKO_TRY_ASSIGN(QueueAdvance a, load_queue_advance(conn, id));
  // A row past prepared may already have been sent, and a second send could remove the next event.
  if (a.state != "prepared") return code("no_automatic_resend");
  VEKO_TRY(verify_matches_advance(conn, a));

  auto pre = observe_queue_head(ctx, a.device);
  if (!pre) return mark_advance_uncertain(conn, id, a.session_id, "preflight_read_failed");
  // The removal frame names no event, so device, epoch, position and bytes of the current head
  // must all match before it may go out.
  if (pre->position != static_cast<std::uint64_t>(a.position) || pre->device != a.device ||
      pre->epoch != a.epoch || !frames_equal(pre->head, a.raw_frame))
    return mark_advance_uncertain(conn, id, a.session_id, "head_changed");

  {
    // The receipt is verified again because it may have changed during the controller read. The
    // conditional update lets one caller through, and the commit before sending leaves a trace
    // after a crash: the row is inflight and this method refuses it from then on.
    VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
    VEKO_TRY(verify_receipt(conn, a.receipt_id));
    VEKO_TRY_ASSIGN(int changed, conn.execute("UPDATE queue_advances SET state='inflight',send_started=1 "
                                              "WHERE id=?1 AND state='prepared' AND EXISTS(SELECT 1 FROM "
                                              "queue_sessions WHERE id=?2 AND state='active')",
                                              id, a.session_id));
    if (changed != 1) return code("session_or_attempt_not_ready");
    VEKO_TRY(tx.commit());
  }
  fault_point("advance_inflight");
  // From here on the removal counts as sent: nothing below may send it again.
  if (ctx.device != a.device) return mark_advance_uncertain(conn, id, a.session_id, "send_result_unknown");
  auto reply = queue_request(ctx.address, ctx.node, protocol::build_frame(ctx.node, kRemoveEvent), ctx.lock_held);
  if (!reply) return mark_advance_uncertain(conn, id, a.session_id, "send_result_unknown");
  fault_point("advance_sent");
  // Stored before it is judged, so an unrecognised reply stays on the row for later study.
  VEKO_TRY(conn.execute("UPDATE queue_advances SET response=?1 WHERE id=?2", db::Blob{*reply}, id));
  if (!removal_acknowledged(*reply, ctx.node, ctx.epoch))
    return mark_advance_uncertain(conn, id, a.session_id, "response_not_verified_ack");
  VEKO_TRY(conn.execute("UPDATE queue_advances SET state='acknowledged' WHERE id=?1 AND state='inflight'", id));
  fault_point("advance_acknowledged");
  return reconcile_advance(conn, id, ctx);
}

Result<void> reconcile_advance(db::Connection& conn, std::int64_t id, const QueueContext& ctx) {
  VEKO_TRY(refuse_outer_transaction(conn));
  VEKO_TRY_ASSIGN(QueueAdvance a, load_queue_advance(conn, id));
  if (a.state != "inflight" && a.state != "acknowledged" && a.state != "uncertain") return code("not_reconcilable");
  VEKO_TRY_ASSIGN(auto sent, conn.query_value<std::int64_t>("SELECT send_started FROM queue_advances WHERE id=?1", id));
  // A row can be uncertain from a failed check before sending. A moved queue is then no proof of
  // this removal, so the row stays unconfirmed.
  if (sent == 0) return code("no_send_attempt_to_reconcile");
  VEKO_TRY(verify_matches_advance(conn, a));

  auto post = observe_queue_head(ctx, a.device);
  if (!post) return mark_advance_uncertain(conn, id, a.session_id, "postflight_read_failed");
  // From position 4 only 5 proves it: 4 means the event still counts as the head, 6 that more than
  // one left.
  if (post->device != a.device || post->epoch != a.epoch ||
      post->position != static_cast<std::uint64_t>(a.position) + 1)
    return mark_advance_uncertain(conn, id, a.session_id, "advance_not_proven");

  VEKO_TRY_ASSIGN(auto discard, receipt_state(conn, a.receipt_id));
  VEKO_TRY_ASSIGN(auto tx, db::Transaction::begin(conn, db::TxMode::Immediate));
  VEKO_TRY_ASSIGN(int changed,
                  conn.execute("UPDATE queue_advances SET state='confirmed',reason=?2,finished_at=datetime('now') "
                               "WHERE id=?1 AND state IN ('inflight','acknowledged','uncertain')",
                               id, discard ? "discarded:" + *discard : std::string()));
  if (changed != 1) return code("attempt_state_changed");
  // Runs only after the proof and in the same transaction as the confirmation: if the commit
  // fails, the frame and the receipt are both kept.
  if (discard) {
    VEKO_TRY(conn.execute("UPDATE queue_advances SET raw_frame=x'' WHERE id=?1", id));
    VEKO_TRY(conn.execute("DELETE FROM event_receipts WHERE id=?1 AND source_device=?2", a.receipt_id, a.device));
  }
  // A proven advance lifts the block its own doubt put on the session, so the next one can be
  // sent.
  VEKO_TRY(conn.execute("UPDATE queue_sessions SET state='active' WHERE id=?1 AND state='blocked'", a.session_id));
  return tx.commit();
}

}  // namespace veko::event
