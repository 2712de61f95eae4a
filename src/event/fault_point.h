// Crash-test hook. The named points mark the durable steps of the queue advance and
// of the apply writes: "advance_prepared" (removal recorded, nothing sent),
// "advance_inflight" (removal committed as in flight, not yet sent), "advance_sent"
// (removal command sent and answered, reply not yet stored), "advance_acknowledged"
// (acknowledgement stored, queue movement not yet proven), "apply_person_sent" and
// "apply_clear_sent" (a controller write sent, its outcome not yet stored),
// "fingerprint_block_written" (a fingerprint block acknowledged, the write not finished),
// and the steps of an E person batch: "apply_batch_claimed" (items running, nothing
// sent), "apply_batch_recorded" (attempt rows stored, batch frame not yet sent) and
// "apply_batch_settled" (results stored).
//
// The server itself never installs a handler, so nothing outside a test binary can
// make it stop at a point. Thread-safe: the handler is an atomic pointer.
#pragma once

#include <string_view>

namespace veko::event {

using FaultHandler = void (*)(std::string_view point);

// Installs (or, with nullptr, removes) the handler every fault point calls.
void set_fault_handler(FaultHandler handler);

void fault_point(std::string_view name);

}  // namespace veko::event
