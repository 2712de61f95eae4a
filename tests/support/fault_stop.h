// Crash tests: the child process kills itself with SIGKILL, as a `kill -9` from
// outside would, when it reaches the fault point named by VEKO_ROVEVA_FAULT_STOP.
#pragma once

namespace veko::test {

// Installs the killing handler when the variable is set; otherwise does nothing.
void stop_at_fault_point_from_env();

}  // namespace veko::test
