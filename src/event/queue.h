// The event queue advance: every removal of a controller's oldest event is a
// recorded, proven step. The queue is observed twice per reading; a removal is
// an advance row that passes prepared → inflight → acknowledged → confirmed; the
// receipt behind it is re-verified right before the command is sent; afterwards
// the queue must have moved by exactly one position. Whatever cannot be proven
// becomes 'uncertain' and blocks the session, and a removal is never resent
// automatically: only proof or an operator settles an uncertain advance.
//
// Failures are plain lower-case ASCII codes (Error::message), stored in holds and
// advances as they are; database errors pass on with their own text.
// Thread-safe as far as the caller's connection is; exchanges take the
// controller's lock per request unless the context says the caller holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/events.h"
#include "protocol/frame.h"

namespace veko::event {

struct QueueContext {
  std::optional<std::int64_t> session_id;
  std::string device;
  std::string epoch;
  db::Connection* conn = nullptr;
  std::string address;
  bool lock_held = false;
  std::uint8_t node = 0;
};

struct QueueObservation {
  std::string device;
  std::string epoch;
  std::optional<protocol::Bytes> head;  // the raw reply of the oldest event; none when empty
  std::uint64_t position = 0;
};

struct VerifiedReceipt {
  std::string source_device;
  protocol::Bytes raw_frame;
  std::uint8_t requested_node = 0;
};

struct QueueAdvance {
  std::int64_t session_id = 0;
  std::int64_t receipt_id = 0;
  std::string device;
  std::string epoch;
  std::int64_t position = 0;
  protocol::Bytes raw_frame;
  std::string state;
};

bool is_h_epoch(std::string_view epoch);

Result<protocol::Bytes> queue_request(const std::string& address, std::uint8_t node, protocol::ByteView frame,
                                      bool lock_held);
Result<protocol::Bytes> read_queue_head(const std::string& address, std::uint8_t node, bool lock_held);
Result<protocol::QueueStatus> read_queue_status(const std::string& address, std::uint8_t node, bool lock_held);

Result<QueueObservation> observe_queue_head(const QueueContext& ctx, std::string_view device_key);
Result<std::int64_t> open_queue_session(db::Connection& conn, const QueueObservation& observation);
Result<VerifiedReceipt> verify_receipt(db::Connection& conn, std::int64_t receipt_id);
Result<QueueAdvance> load_queue_advance(db::Connection& conn, std::int64_t advance_id);

// The removal of a 'prepared' advance. Requires: no open transaction on `conn`.
Result<void> advance_queue(db::Connection& conn, std::int64_t advance_id, const QueueContext& ctx);
// Proves (or refuses to prove) a sent removal. Requires: no open transaction.
Result<void> reconcile_advance(db::Connection& conn, std::int64_t advance_id, const QueueContext& ctx);
// Marks the advance uncertain and blocks its session; fails with `reason` itself.
Result<void> mark_advance_uncertain(db::Connection& conn, std::int64_t advance_id, std::int64_t session_id,
                                    std::string_view reason);

// Records a 'prepared' removal of the observed head inside the caller's
// transaction; refuses "nonconsecutive_occurrence" unless the position follows
// the session's last confirmed one. Returns the new advance id.
Result<std::int64_t> insert_prepared_advance(db::Connection& conn, std::int64_t session_id, std::int64_t receipt_id,
                                             const QueueObservation& observation, std::string_view reason);

// True when an acknowledgement of the removal is valid for this context.
bool removal_acknowledged(protocol::ByteView reply, std::uint8_t node, std::string_view epoch);

}  // namespace veko::event
