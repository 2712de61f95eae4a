// Event receipts: every reply read from a controller's event queue is stored
// durably, as received, before anything else is done with it. Ingestion then
// turns a receipt into exactly one outcome: an access event with its punch, a
// refusal with a reason, a non-event, or a collision with an existing event.
// The outcome decides what the queue advance may do: a receipt with a discard
// reason is removed from the controller and purged; any other must be proven.
// Thread-safe as far as the caller's connection is; ingestion takes the write
// lock at its start, so two ingestions of one receipt serialise.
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

inline constexpr std::size_t kMaxReceiptFrame = 4096;
inline constexpr int kParserVersion = 1;

// Stores the reply (or counts it again) and ingests it; true when a new access
// event was recorded. Requires: no open transaction on `conn`.
Result<bool> store_receipt(db::Connection& conn, std::string_view address, std::uint8_t node,
                           protocol::ByteView raw_frame);

// `live` is false for a re-ingest after a restart; it only decides camera work.
Result<bool> ingest_receipt(db::Connection& conn, std::int64_t receipt_id, bool live);

// The discard reason of a settled receipt, or nothing when it must be proven.
std::optional<std::string> receipt_reason_code(std::string_view state, std::string_view detail,
                                               bool has_event);

Result<std::optional<std::string>> receipt_state(db::Connection& conn, std::int64_t receipt_id);

// A valid calendar date (2000 + year byte) and time of day.
bool event_time_valid(const protocol::EventRecord& record);

// The refusal detail of a reply from `requested_node`, or nothing when the reply
// is a valid event. Pure; the checks of ingestion in their order.
std::optional<std::string_view> receipt_refusal(int parser_version, protocol::ByteView frame,
                                                std::uint8_t requested_node);

}  // namespace veko::event
