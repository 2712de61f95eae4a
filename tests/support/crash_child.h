// Crash tests that run a test of their own binary as the child process: the
// child arms itself (a 60 s safety net and the fault-point killer), the parent
// starts it with its variables and the fault point and gets its result.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace veko::test {

// In the child: ends the process with status 3 after 60 s should the point never come.
void arm_crash_child();

// Runs "--gtest_filter=`child_test`" of this binary with the variables set and
// VEKO_ROVEVA_FAULT_STOP = `point`; every variable is unset again afterwards.
ProcessResult run_crash_child(const std::string& child_test, const std::string& point,
                              const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace veko::test
