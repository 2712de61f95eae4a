// The TCP side shared by the simulated controllers: a listening socket on one
// loopback address and the cutting of the received byte stream into frames (line
// noise before a frame start is dropped, as a controller does).
// Pure helpers; the caller owns the socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// Every byte of `b`; false when the peer is gone.
bool send_all(int fd, const Bytes& b);

// Reads frames from the connection until `stopping`, the peer closes, or
// `on_frame` returns false (it answers the frame itself).
void read_frames(int fd, const std::atomic<bool>& stopping, const std::function<bool(const Bytes&)>& on_frame);

}  // namespace veko::sim
