// Fingerprint jobs in the background: one dispatcher thread that, at start, turns
// items left running by a stopped service into review, and then keeps at most one
// runner per controller address while that address has queued or
// reconcile_queued items; the runner claims one item at a time, performs the
// capture, copy or read-back check with the fingerprint operations and records
// the outcome on the item. Nothing is ever resent blindly: an uncertain copy
// waits in review for an operator's read-back check.
// Thread-safety: FingerprintWake and FingerprintRunners each have their own mutex,
// held only for one counter change or one insert/remove and never together; each
// thread keeps its own database connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::event {

// The controller addresses that have a fingerprint runner; process-wide.
struct FingerprintRunners {
  std::mutex mu;
  std::set<std::string> addresses;

  // True when the address was added (no runner had it).
  bool add(const std::string& address);
  void remove(const std::string& address);
  bool contains(const std::string& address);
};
FingerprintRunners& fingerprint_runners();

// Called after fingerprint jobs are created: the dispatcher looks for work at once.
void wake_fingerprint_dispatcher();
std::uint64_t fingerprint_wake_generation();
// Waits until the generation differs from `seen` or `timeout` has passed.
void wait_fingerprint_wake(std::uint64_t seen, std::chrono::milliseconds timeout);

// The dispatcher thread body; never returns.
void recover_fingerprint_jobs(std::string db_path);
// The start-up step of the dispatcher: running items become review.
Result<void> review_interrupted_fingerprint_items(db::Connection& conn);
// One pass of the dispatcher: starts a runner for each address with work and none yet.
void dispatch_fingerprint_work(const std::string& db_path, FingerprintRunners& runners);
// The runner thread body; returns when the address has no more items or on a database error.
void run_fingerprint_job(const std::string& db_path, const std::string& address,
                         FingerprintRunners& runners);

Result<void> update_fingerprint_item(db::Connection& conn, std::int64_t item_id,
                                     std::string_view state, std::string_view msg);
// "{address}@{node}" split at the first "@"; none unless the node is 0..255.
std::optional<std::pair<std::string, std::uint8_t>> parse_device_key(std::string_view key);
// The card number at a user position of an E controller (its lock taken).
Result<std::uint32_t> read_position_card(const std::string& address, std::uint8_t node,
                                         std::uint32_t position);
// The capture of one item: checks the cards, reads the templates and saves them.
Result<void> save_source_templates(db::Connection& conn, std::int64_t item_id,
                                   const std::string& source_key, std::int64_t user_no,
                                   std::optional<std::int64_t> actor_id);
// The person's card number; none when the person has no users row.
Result<std::optional<std::uint32_t>> user_card_tag(db::Connection& conn, std::int64_t user_no);

}  // namespace veko::event
