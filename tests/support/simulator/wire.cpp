/*
 * Builds and checks controller frames. The builders prepare only their header and leave payload
 * and check bytes to one shared routine, so both kinds are alike after the length field. Reading
 * goes the other way: the header gives the whole length, and the parser accepts the bytes only
 * when that length, the minimum payload and both check bytes agree.
 */
#include "support/simulator/wire.h"

#include <algorithm>

namespace veko::sim::wire {

Check check_of(std::span<const std::uint8_t> payload) {
  Check c{0xFF, 0};
  unsigned sum = 0;
  for (std::uint8_t b : payload) {
    c.x ^= b;
    sum += b;
  }
  // The sum takes in the finished XOR byte, so it comes after the loop: payload 01 18 gives FF ^
  // 01 ^ 18 = E6, then 01 + 18 + E6 = FF.
  c.sum = static_cast<std::uint8_t>(sum + c.x);
  return c;
}

namespace {

// Header, the two leading payload bytes and the data, then XOR and SUM over the payload.
Bytes framed(std::span<const std::uint8_t> head, std::uint8_t first, std::uint8_t second,
             std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(head.size() + data.size() + 4);
  for (std::uint8_t b : head) out.push_back(b);
  out.push_back(first);
  out.push_back(second);
  for (std::uint8_t b : data) out.push_back(b);
  // The view skips the header, which neither check covers, and is used up before the buffer grows
  // again.
  const Check c = check_of(std::span<const std::uint8_t>(out).subspan(head.size()));
  out.push_back(c.x);
  out.push_back(c.sum);
  return out;
}

}  // namespace

Bytes short_frame(std::uint8_t first, std::uint8_t second, std::span<const std::uint8_t> data) {
  const std::uint8_t head[] = {kStart, static_cast<std::uint8_t>(data.size() + 4)};
  return framed(head, first, second, data);
}

namespace {
Bytes extended_of(std::uint8_t first, std::uint8_t second, std::span<const std::uint8_t> data) {
  const std::size_t d = data.size() + 4;  // the payload and its two check bytes
  const std::uint8_t head[] = {kMagic[0], kMagic[1], kMagic[2], kMagic[3], static_cast<std::uint8_t>(d >> 8),
                               static_cast<std::uint8_t>(d)};
  return framed(head, first, second, data);
}
}  // namespace

Bytes extended_frame(std::uint8_t node, std::span<const std::uint8_t> data) { return extended_of(node, 0x8F, data); }

Bytes extended_reply(std::uint8_t code, std::span<const std::uint8_t> data) { return extended_of(0x00, code, data); }

std::optional<std::size_t> length_at_front(std::span<const std::uint8_t> buf) {
  // The length byte counts neither itself nor the 7E before it, hence + 2: 7E 09 means 11 bytes.
  if (buf.size() >= 2 && buf[0] == kStart) return std::size_t{buf[1]} + 2;
  if (buf.size() >= 6 && std::equal(std::begin(kMagic), std::end(kMagic), buf.begin()))
    return std::size_t{be16(buf, 4)} + 6;
  return std::nullopt;
}

bool may_start_frame(std::span<const std::uint8_t> buf) {
  if (buf.empty()) return true;
  if (buf[0] == kStart) return true;
  const std::size_t n = std::min<std::size_t>(buf.size(), 4);
  return std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), std::begin(kMagic));
}

std::optional<Frame> parse(std::span<const std::uint8_t> bytes) {
  auto len = length_at_front(bytes);
  if (!len || *len != bytes.size()) return std::nullopt;
  // A length was found, so the front is either 7E or the whole magic, and one byte tells them
  // apart.
  const bool extended = bytes[0] != kStart;
  const std::size_t head = extended ? 6 : 2;
  if (bytes.size() < head + 4) return std::nullopt;  // payload of at least two bytes
  const auto payload = bytes.subspan(head, bytes.size() - head - 2);
  const Check c = check_of(payload);
  if (bytes[bytes.size() - 2] != c.x || bytes[bytes.size() - 1] != c.sum) return std::nullopt;
  return Frame{extended, payload[0], payload[1], Bytes(payload.begin() + 2, payload.end())};
}

}  // namespace veko::sim::wire
