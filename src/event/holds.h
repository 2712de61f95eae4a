// Queue holds: a hold stops all queue work on one controller; while it exists the
// collector only probes the controller read-only. Holds are set whenever a
// removal could not be prepared, sent or proven. This file also holds the
// administrator's action on a held controller: the isolation of one refused
// receipt's event under full proof (the release is a route of the device group).
// Thread-safe as far as the caller's connection is; the isolation action holds
// the collection gate (shared) and the controller's lock for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/frame.h"

namespace veko::event {

inline constexpr std::string_view kIsolationDone =
    "已收存原始封包並隔離此筆舊電源恢復事件；卡機佇列已核實前進一筆，設備仍維持暫停。";

// Sets or replaces the device's hold.
Result<void> set_queue_hold(db::Connection& conn, std::string_view device_key, std::string_view reason);

// Writes one audit row inside the caller's transaction (the accounts module).
using AuditWriter = std::function<Result<void>(db::Connection&, std::int64_t actor, std::string_view action,
                                               std::string_view target, std::string_view outcome)>;

// Whether a refused receipt may be isolated: an old power-restore event (code 24)
// that names another node than the one asked. Reads nothing from the database.
Result<void> check_queue_isolation(protocol::ByteView raw_frame, std::uint8_t requested_node);

// The isolation action; a failure carries the text for the administrator.
Result<void> resolve_queue_evidence(db::Connection& conn, std::int64_t receipt_id, std::int64_t actor,
                                    const AuditWriter& write_audit);

}  // namespace veko::event
