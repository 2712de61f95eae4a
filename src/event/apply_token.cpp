/*
 * Collects typed values into one byte string, hashes it with OpenSSL's SIPHASH MAC and prints the
 * 64-bit result as fixed-width hex. Callers chain the appending calls and finish with hex; the
 * order of the calls is part of the value.
 */
#include "event/apply_token.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace veko::event {
namespace {

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

std::uint64_t siphash(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t, 16> key,
                      unsigned c_rounds, unsigned d_rounds) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) return 0;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return 0;
  unsigned size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<std::uint8_t, 8> out{};
  std::size_t out_len = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != 8)
    return 0;
  std::uint64_t v = 0;
  // Byte 0 of the MAC is the lowest, so the loop runs from byte 7 down: output 01 00 00 00 00 00
  // 00 00 becomes 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[static_cast<std::size_t>(i)];
  return v;
}

ChangeToken& ChangeToken::put(std::uint64_t v, int width) {
  // Lowest byte first: put(0x0102, 2) appends 02 01.
  for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

ChangeToken& ChangeToken::text(std::string_view s) {
  bytes_.append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  // 0xFF never occurs in UTF-8, so "ab" then "c" and "a" then "bc" give different bytes.
  bytes_.push_back(0xFF);
  return *this;
}

std::string ChangeToken::hex() const {
  static constexpr std::array<std::uint8_t, 16> kZeroKey{};
  return fmt::format("{:016x}", siphash(bytes_, kZeroKey, 1, 3));
}

}  // namespace veko::event
