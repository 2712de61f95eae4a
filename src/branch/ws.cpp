/*
 * Encodes and decodes single WebSocket frames in memory and builds the handshake and close values.
 * A receiver appends its input to a buffer and calls parse_ws_frame repeatedly until it reports
 * WsNeedMore; each parsed frame is removed, so the next one starts at the front.
 */
#include "branch/ws.h"

#include <openssl/sha.h>

#include "core/base64.h"

namespace veko::branch {

std::string encode_ws_frame(std::uint8_t opcode, std::string_view payload,
                            std::optional<std::array<std::uint8_t, 4>> mask) {
  std::string out;
  // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // The shortest length form is chosen. A payload of 300 bytes writes 126 and then 0x01 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  if (!mask) {
    out.append(payload);
    return out;
  }
  for (std::uint8_t b : *mask) out.push_back(static_cast<char>(b));
  // The key repeats every four bytes and starts again with each frame.
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (*mask)[i % 4]));
  return out;
}

WsParse parse_ws_frame(std::string& buffer) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
  if (buffer.size() < 2) return WsNeedMore{};
  // FIN set, reserved bits clear.
  if ((byte(0) & 0xF0) != 0x80) return WsProtocolError{"不支援分段或擴充的訊框"};
  const bool masked = (byte(1) & 0x80) != 0;
  std::uint64_t length = byte(1) & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (buffer.size() < 4) return WsNeedMore{};
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (buffer.size() < 10) return WsNeedMore{};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  // Checked before waiting for the payload, so an oversized length fails at once instead of
  // letting the buffer grow. It also keeps at + length from overflowing.
  if (length > kWsMaxPayload) return WsProtocolError{"訊框過大"};
  std::array<std::uint8_t, 4> key{};
  if (masked) {
    if (buffer.size() < at + 4) return WsNeedMore{};
    for (std::size_t i = 0; i < 4; ++i) key[i] = byte(at + i);
    at += 4;
  }
  if (buffer.size() < at + length) return WsNeedMore{};
  WsFrame frame{static_cast<std::uint8_t>(byte(0) & 0x0F), buffer.substr(at, length)};
  if (masked)
    for (std::size_t i = 0; i < frame.payload.size(); ++i)
      frame.payload[i] = static_cast<char>(static_cast<std::uint8_t>(frame.payload[i]) ^ key[i % 4]);
  // Only a complete frame reaches this point; bytes of a following frame stay in the buffer.
  buffer.erase(0, at + length);
  return frame;
}

std::string ws_accept_key(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Code 1000 becomes the bytes 0x03 0xE8.
std::string ws_close_payload(std::uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

}  // namespace veko::branch
