// The WebSocket framing of the branch link: whole frames only (no fragments, no
// extensions), payloads up to 256 KiB. The branch host masks what it sends, the
// head office never does. Stateless; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veko::branch {

inline constexpr std::uint8_t kWsText = 1;
inline constexpr std::uint8_t kWsClose = 8;
inline constexpr std::uint8_t kWsPing = 9;
inline constexpr std::uint8_t kWsPong = 10;
inline constexpr std::size_t kWsMaxPayload = 262'144;

struct WsFrame {
  std::uint8_t opcode = 0;
  std::string payload;  // unmasked
};

struct WsNeedMore {};
struct WsProtocolError {
  std::string message;
};

using WsParse = std::variant<WsNeedMore, WsProtocolError, WsFrame>;

std::string encode_ws_frame(std::uint8_t opcode, std::string_view payload,
                            std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt);

// Takes one whole frame off the front of `buffer`; leaves it untouched otherwise.
WsParse parse_ws_frame(std::string& buffer);

// Base64 of SHA-1 over the key and the protocol's fixed GUID.
std::string ws_accept_key(std::string_view key);

// The close frame's payload: the status code, big-endian.
std::string ws_close_payload(std::uint16_t code);

}  // namespace veko::branch
