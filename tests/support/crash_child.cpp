/*
 * Runs a test of this same binary in a child process that is meant to die at a fault point, with
 * the child's settings passed through environment variables.
 */
#include "support/crash_child.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/fault_stop.h"

namespace veko::test {

void arm_crash_child() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  }).detach();
  stop_at_fault_point_from_env();
}

ProcessResult run_crash_child(const std::string& child_test, const std::string& point,
                              const std::vector<std::pair<std::string, std::string>>& env) {
  // Set in the parent's own environment for the child to inherit, so variables that had a value
  // before the call end up unset.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("VEKO_ROVEVA_FAULT_STOP", point.c_str(), 1);
  auto r = run_process({"/proc/self/exe", "--gtest_filter=" + child_test});
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  ::unsetenv("VEKO_ROVEVA_FAULT_STOP");
  return r;
}

}  // namespace veko::test
