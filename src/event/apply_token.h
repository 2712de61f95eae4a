// Change tokens: SipHash-1-3 with both keys 0 over a sequence of typed values,
// written as 16 lower-case hexadecimal digits. A token is only compared for
// equality: a caller that kept an earlier token knows that something it was built
// from changed when a new build gives another. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veko::event {

// The SipHash value of `bytes` with the given key and round counts.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t, 16> key,
                      unsigned c_rounds, unsigned d_rounds);

class ChangeToken {
 public:
  // Integers as their little-endian bytes of the given width.
  ChangeToken& u8(std::uint8_t v) { return put(v, 1); }
  ChangeToken& u16(std::uint16_t v) { return put(v, 2); }
  ChangeToken& u32(std::uint32_t v) { return put(v, 4); }
  ChangeToken& u64(std::uint64_t v) { return put(v, 8); }
  // A text as its UTF-8 bytes and one byte 0xFF.
  ChangeToken& text(std::string_view s);
  // A flag as one byte 0 or 1.
  ChangeToken& flag(bool b) { return put(b ? 1 : 0, 1); }

  std::string hex() const;

 private:
  ChangeToken& put(std::uint64_t v, int width);
  std::basic_string<std::uint8_t> bytes_;
};

}  // namespace veko::event
