// Fault-injection hook for crash tests. When the environment variable
// VEKO_ROVEVA_FAULT_STOP names a point, the process kills itself with SIGKILL the
// moment it reaches that point, exactly as a `kill -9` from outside would, so a
// test can prove what a restart recovers. Never set outside tests.
// Points: "advance_prepared" (removal recorded, nothing sent), "advance_sent"
// (removal command sent and answered, reply not yet stored), "advance_acknowledged"
// (acknowledgement stored, queue movement not yet proven), "apply_person_sent" and
// "apply_clear_sent" (a controller write sent, its outcome not yet stored), and the
// steps of an E person batch: "apply_batch_claimed" (items running, nothing
// sent), "apply_batch_recorded" (attempt rows stored, batch frame not yet sent)
// and "apply_batch_settled" (results stored).
#pragma once

#include <string_view>

namespace veko::event {

void fault_point(std::string_view name);

}  // namespace veko::event
