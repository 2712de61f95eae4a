// Loopback ports for tests that need a peer which refuses connections.
#pragma once

#include <cstdint>

namespace veko::test {

// A loopback port that was free a moment ago: bound once, then closed again, so a
// connection to it is refused.
std::uint16_t closed_loopback_port();

}  // namespace veko::test
