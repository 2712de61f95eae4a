// The stable identity text of this machine.
#pragma once

#include <string>

#include "core/error.h"

namespace veko::branch {

// Fails until the machine identity file exists.
Result<std::string> machine_identity();

}  // namespace veko::branch
