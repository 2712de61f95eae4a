// The stable identity text of this machine.
#pragma once

#include <string>

#include "core/error.h"

namespace veko::branch {

// Fails until the machine identity file exists.
Result<std::string> machine_identity();

// The folder of the identity file and of the host's own keys:
// VEKO_ROVEVA_DATA_DIR when set and not blank, else the installation's folder.
std::string machine_identity_folder();

}  // namespace veko::branch
