// Finding controllers on an IPv4 subnet: 32 workers share the host numbers 1 to
// 254 of one port; each address must accept a TCP connection within 400 ms (an
// address the collector keeps a link to counts as reachable), then its stations
// are asked in order with a 900 ms detection each, and an address is given up
// after four stations in a row without an answer. Nothing is written anywhere.
// Thread-safety: scan_subnet starts and joins its own threads; every detection
// holds the controller's lock for its exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace veko::server {

struct ScanRange {
  std::string subnet;  // three numbers joined by dots
  std::uint16_t port = 1621;
  unsigned node_from = 1, node_to = 8;
};

struct ScanFound {
  std::string address;  // host:port
  unsigned node = 0;
  std::string series, model;
};

struct ScanLimits {
  std::chrono::milliseconds connect{400};
  std::chrono::milliseconds detect{900};
  unsigned workers = 32;
  unsigned misses = 4;
};

// The found stations sorted by IPv4 address, a host's stations in ascending order.
std::vector<ScanFound> scan_subnet(const ScanRange& range, const ScanLimits& limits = {});

// The first three numbers of the host's own IPv4 address on its route to the
// internet (a UDP socket connected to a public address; nothing is sent).
Result<std::string> host_subnet();

}  // namespace veko::server
