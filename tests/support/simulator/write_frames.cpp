#include "support/simulator/write_frames.h"

namespace veko::sim {
namespace {

bool is_write(const wire::Frame& f) {
  if (f.extended) return true;  // fingerprint and face transfers, deletions
  switch (f.second) {
    case 0x20:  // parameter block or memory write
    case 0x23:  // clock
    case 0x83:  // persons
    case 0x22:  // deletion
      return true;
    case 0x2A:  // zone read: index, 01, R
    case 0x2C:  // holiday read: 00, count, R
      return !(f.data.size() == 3 && f.data[2] == 0x52);
    case 0x2E:  // name read: 00, start, count
      return f.data.size() != 4;
    default:
      return false;
  }
}

}  // namespace

std::size_t write_frames(const std::vector<Bytes>& frames) {
  std::size_t n = 0;
  for (const Bytes& b : frames) {
    auto f = wire::parse(b);
    if (!f || is_write(*f)) ++n;
  }
  return n;
}

}  // namespace veko::sim
