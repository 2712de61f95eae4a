// Controllers named on the serve command line ("ip@node"), added to the registry
// at start-up.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::server {

// (address with port, node) pairs in command-line order.
using StartDevices = std::vector<std::pair<std::string, int>>;

// Refuses a node outside 1..254 with "啟動參數站號須為 1~254".
Result<void> seed_start_device(db::Connection& conn, const StartDevices& devices);

}  // namespace veko::server
