// The system ping program: one echo request to an IP address literal, its standard
// output returned as text. Linux iputils reads the reply wait (-W) in whole
// seconds, so a wait in milliseconds is rounded up to seconds here.
// Thread-safe (each call runs its own child process).
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"

namespace veko::platform {

// Requires: `ip` is an IP address literal (never an option or a host name).
Result<std::string> run_ping(const std::string& ip, std::chrono::milliseconds wait);

}  // namespace veko::platform
