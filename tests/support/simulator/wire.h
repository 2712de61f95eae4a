// The simulator's own view of the controller frames: the short frame (7E, length,
// node or destination, command or code, data, XOR, SUM) and the extended frame
// (FF 00 5A A5, 16-bit length, payload, XOR, SUM). Written from the frame layout
// alone so that a wrong byte in the server's frames does not agree with itself.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veko::sim {

using Bytes = std::vector<std::uint8_t>;

namespace wire {

inline constexpr std::uint8_t kStart = 0x7E;
inline constexpr std::uint8_t kMagic[4] = {0xFF, 0x00, 0x5A, 0xA5};

struct Check {
  std::uint8_t x = 0;    // 0xFF exclusive-or every payload byte
  std::uint8_t sum = 0;  // payload bytes plus the XOR byte, modulo 256
};
Check check_of(std::span<const std::uint8_t> payload);

// 7E, data length + 4, first, second, data, XOR, SUM. Requires: data.size() <= 251.
Bytes short_frame(std::uint8_t first, std::uint8_t second, std::span<const std::uint8_t> data);
// FF 00 5A A5, payload length + 2 (big-endian), node, 0x8F, data, XOR, SUM.
Bytes extended_frame(std::uint8_t node, std::span<const std::uint8_t> data);

// An extended reply: FF 00 5A A5, length, destination 0, the reply code, data, XOR, SUM.
Bytes extended_reply(std::uint8_t code, std::span<const std::uint8_t> data);

// A checked frame of either kind: the two leading payload bytes and the data.
struct Frame {
  bool extended = false;
  std::uint8_t first = 0;   // node of a request, destination of a reply
  std::uint8_t second = 0;  // command of a request, code of a reply
  Bytes data;
};
// None unless `bytes` is exactly one frame with its checks right.
std::optional<Frame> parse(std::span<const std::uint8_t> bytes);

// The whole length of the frame at the front of `buf`, once its header tells it.
std::optional<std::size_t> length_at_front(std::span<const std::uint8_t> buf);
// Whether `buf` could still grow into a frame: 7E, or a prefix of the extended magic.
bool may_start_frame(std::span<const std::uint8_t> buf);

inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(out, v);
}

}  // namespace wire
}  // namespace veko::sim
