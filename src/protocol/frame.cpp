/*
 * Builds and parses the two controller frame forms and describes what went wrong with a bad one.
 * Both forms share one payload layout (node, code, data) and one checksum pair, so building and
 * parsing meet in checksums, and both parsers end in check_payload. Parsing tests the size, the
 * header and the announced length before touching the payload, and failures come back as
 * FrameError values. Bytes after the announced end are ignored.
 */
#include "protocol/frame.h"

#include <fmt/format.h>

namespace veko::protocol {
namespace {

struct Check {
  std::uint8_t xr;
  std::uint8_t sum;
};

// XOR starts at 0xFF, and the sum includes the finished XOR byte, so the order matters. For
// payload 01 18 the XOR is FF ^ 01 ^ 18 = E6 and the sum 01 + 18 + E6 = FF.
Check checksums(ByteView payload) {
  std::uint8_t x = 0xFF;
  unsigned s = 0;
  for (auto b : payload) {
    x ^= b;
    s += b;
  }
  return {x, static_cast<std::uint8_t>((s + x) & 0xFF)};
}

// The payload must hold at least two bytes; both parsers ensure this by refusing a length of 3 or
// less. XOR is compared first, so a frame with both checks wrong reports XorMismatch.
FrameResult<ControllerFrame> check_payload(ByteView payload, std::uint8_t xr, std::uint8_t sum) {
  auto c = checksums(payload);
  if (c.xr != xr) return std::unexpected(FrameError{FrameError::Kind::XorMismatch, c.xr, xr});
  if (c.sum != sum) return std::unexpected(FrameError{FrameError::Kind::SumMismatch, c.sum, sum});
  ControllerFrame f;
  f.dest = payload[0];
  f.code = payload[1];
  f.data.assign(payload.begin() + 2, payload.end());
  return f;
}

bool has_extended_magic(ByteView b) {
  return b.size() >= 4 && b[0] == 0xFF && b[1] == 0x00 && b[2] == 0x5A && b[3] == 0xA5;
}

}  // namespace

Bytes build_frame(std::uint8_t node, std::uint8_t command, ByteView data) {
  Bytes out;
  out.reserve(data.size() + 6);
  out.push_back(kShortStart);
  // The length counts node, command, data and both check bytes, but not the start byte or itself.
  // One byte holds it, so data may be at most 251 bytes.
  out.push_back(static_cast<std::uint8_t>(data.size() + 4));
  out.push_back(node);
  out.push_back(command);
  out.insert(out.end(), data.begin(), data.end());
  auto c = checksums(ByteView(out).subspan(2));
  out.push_back(c.xr);
  out.push_back(c.sum);
  return out;
}

FrameResult<Bytes> build_extended_frame(std::uint8_t node, ByteView data) {
  const std::size_t payload_len = data.size() + 2;
  // The payload includes node and code, so data itself may have 65531 bytes. With the two check
  // bytes the length then reaches 65535, the most its 16 bits can hold.
  if (payload_len > kMaxExtendedPayload)
    return std::unexpected(FrameError{FrameError::Kind::PayloadTooLong, payload_len});
  Bytes out{0xFF, 0x00, 0x5A, 0xA5};
  // Sized once: a reallocation would free a copy of template bytes unwiped.
  out.reserve(6 + payload_len + 2);
  const std::size_t d = payload_len + 2;
  out.push_back(static_cast<std::uint8_t>(d >> 8));
  out.push_back(static_cast<std::uint8_t>(d & 0xFF));
  out.push_back(node);
  out.push_back(0x8F);
  out.insert(out.end(), data.begin(), data.end());
  auto c = checksums(ByteView(out).subspan(6));
  out.push_back(c.xr);
  out.push_back(c.sum);
  return out;
}

FrameResult<ControllerFrame> parse_short_frame(ByteView b) {
  using K = FrameError::Kind;
  if (b.size() < 6) return std::unexpected(FrameError{K::TooShort, b.size()});
  if (b[0] != kShortStart) return std::unexpected(FrameError{K::BadHeader, b[0]});
  const std::size_t l = b[1];
  if (l <= 3) return std::unexpected(FrameError{K::TooShort, l});
  if (b.size() < l + 2) return std::unexpected(FrameError{K::Truncated, l + 2, b.size()});
  // With l = 4 the payload is the 2 bytes at offset 2, XOR is at 4 and SUM at 5, which makes 6
  // bytes in all.
  return check_payload(b.subspan(2, l - 2), b[l], b[l + 1]);
}

FrameResult<ControllerFrame> parse_frame(ByteView b) {
  using K = FrameError::Kind;
  if (b.empty()) return std::unexpected(FrameError{K::TooShort, 0});
  if (b[0] == kShortStart) return parse_short_frame(b);
  // The smallest extended frame has 6 header, 2 payload and 2 check bytes, 10 in all. A short
  // input with a wrong first byte is therefore reported as TooShort, not BadHeader.
  if (b.size() <= 9) return std::unexpected(FrameError{K::TooShort, b.size()});
  if (!has_extended_magic(b)) return std::unexpected(FrameError{K::BadHeader, b[0]});
  const std::size_t d = (std::size_t{b[4]} << 8) | b[5];
  if (d <= 3) return std::unexpected(FrameError{K::TooShort, d});
  if (b.size() < d + 6) return std::unexpected(FrameError{K::Truncated, d + 6, b.size()});
  return check_payload(b.subspan(6, d - 2), b[d + 4], b[d + 5]);
}

std::string frame_error_text(const FrameError& e) {
  using K = FrameError::Kind;
  switch (e.kind) {
    case K::TooShort: return fmt::format("封包過短：{} bytes", e.a);
    case K::BadHeader: return fmt::format("錯誤標頭 0x{:02X}（預期 0x7E）", e.a);
    case K::Truncated: return fmt::format("封包不完整：需 {} bytes，收到 {}", e.a, e.b);
    case K::XorMismatch: return fmt::format("XOR 校驗不符：計算 {:02X} 收到 {:02X}", e.a, e.b);
    case K::SumMismatch: return fmt::format("SUM 校驗不符：計算 {:02X} 收到 {:02X}", e.a, e.b);
    case K::PayloadTooLong: return fmt::format("延伸封包內容過長：{} bytes（上限 65533）", e.a);
  }
  return "封包錯誤";
}

std::string frame_error_debug(const FrameError& e) {
  using K = FrameError::Kind;
  switch (e.kind) {
    case K::TooShort: return fmt::format("TooShort({})", e.a);
    case K::BadHeader: return fmt::format("BadHeader({})", e.a);
    case K::Truncated: return fmt::format("Truncated {{ need: {}, got: {} }}", e.a, e.b);
    case K::XorMismatch: return fmt::format("XorMismatch {{ calc: {}, got: {} }}", e.a, e.b);
    case K::SumMismatch: return fmt::format("SumMismatch {{ calc: {}, got: {} }}", e.a, e.b);
    case K::PayloadTooLong: return fmt::format("PayloadTooLong({})", e.a);
  }
  return "FrameError";
}

// Damaged frames and extended frames yield false, just like any other reply.
bool is_ack_reply(ByteView bytes) {
  auto f = parse_short_frame(bytes);
  return f && f->dest == 0 && f->code == kReplyAck;
}

// Gives the total size to collect before parsing. An empty result means either that more header
// bytes are needed or that the start is not recognised. The length is not validated: 7E 00 gives
// 2, which the parser then refuses.
std::optional<std::size_t> frame_length_from_header(ByteView b) {
  if (!b.empty() && b[0] == kShortStart) {
    if (b.size() < 2) return std::nullopt;
    return std::size_t{b[1]} + 2;
  }
  if (b.size() >= 6 && has_extended_magic(b)) return ((std::size_t{b[4]} << 8) | b[5]) + 6;
  return std::nullopt;
}

std::string hex_bytes(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02X}", bytes[i]);
  }
  return out;
}

}  // namespace veko::protocol
