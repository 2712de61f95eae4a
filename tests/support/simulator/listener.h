// The TCP side shared by the simulated controllers: a listening socket on one
// loopback address and the cutting of the received byte stream into frames (line
// noise before a frame start is dropped, as a controller does).
// Pure helpers; the caller owns the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "support/simulator/wire.h"

namespace veko::sim {

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;  // the bound port
};

// Binds `ip`:`port` (0: an ephemeral port) and listens.
Result<Listener> open_listener(const std::string& ip, std::uint16_t port);

// The next whole frame at the front of `buf`, removed from it; none while incomplete.
std::optional<Bytes> take_frame(Bytes& buf);

}  // namespace veko::sim
