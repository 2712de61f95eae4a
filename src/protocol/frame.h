// Controller frames: the short frame (7E, length, node, command, data, XOR, SUM) and
// the extended frame (FF 00 5A A5, 16-bit length, payload, XOR, SUM), the parsed
// reply and its decode errors. Pure functions of bytes; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace veko::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kShortStart = 0x7E;
inline constexpr std::uint8_t kReplyData = 3;
inline constexpr std::uint8_t kReplyAck = 4;
inline constexpr std::size_t kMaxExtendedPayload = 65533;

struct ControllerFrame {
  std::uint8_t dest = 0;
  std::uint8_t code = 0;
  Bytes data;
  bool operator==(const ControllerFrame&) const = default;
};

struct FrameError {
  enum class Kind { TooShort, BadHeader, Truncated, XorMismatch, SumMismatch, PayloadTooLong };
  Kind kind;
  std::size_t a = 0;  // TooShort/PayloadTooLong: length; Truncated: need; mismatches: calc; BadHeader: byte
  std::size_t b = 0;  // Truncated: got; mismatches: got
  bool operator==(const FrameError&) const = default;
};

template <class T>
using FrameResult = std::expected<T, FrameError>;

Bytes build_frame(std::uint8_t node, std::uint8_t command, ByteView data = {});
FrameResult<Bytes> build_extended_frame(std::uint8_t node, ByteView data);

FrameResult<ControllerFrame> parse_short_frame(ByteView bytes);
FrameResult<ControllerFrame> parse_frame(ByteView bytes);

std::string frame_error_text(const FrameError& e);
// The debug form, e.g. "Truncated { need: 18, got: 6 }".
std::string frame_error_debug(const FrameError& e);

bool is_ack_reply(ByteView bytes);
std::optional<std::size_t> frame_length_from_header(ByteView bytes);

// Bytes as upper-case two-digit hex separated by single spaces.
std::string hex_bytes(ByteView bytes);

}  // namespace veko::protocol
