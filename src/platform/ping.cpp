/*
 * Runs one ping through run_program_output and hands back its text; a host that stays silent is
 * not an error here.
 */
#include "platform/ping.h"

#include <algorithm>

#include "platform/program_output.h"

namespace veko::platform {

Result<std::string> run_ping(const std::string& ip, std::chrono::milliseconds wait) {
  // 1001 ms gives 2 and 0 ms gives 1, the floor.
  const long secs = std::max<long>(1, static_cast<long>((wait.count() + 999) / 1000));
  return run_program_output("ping", {"ping", "-c", "1", "-W", std::to_string(secs), "--", ip});
}

}  // namespace veko::platform
