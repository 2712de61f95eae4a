/*
 * Draws random tokens and codes, and turns them into the digests that are stored or compared.
 * Every digest here goes through text_digest, and the callers differ only in what they put in
 * front of or between the values. Failure of the random source comes back as an error, never as a
 * weak value.
 */
#include "auth/tokens.h"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace veko::auth {
namespace {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return fail("無法取得安全亂數");
  return {};
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::session:
      return "session";
    case TokenKind::remote_password:
      return "remote_password";
    case TokenKind::remote_verified:
      return "remote_verified";
    case TokenKind::support:
      return "support";
  }
  return "session";
}

Result<std::string> random_token_hex() {
  Digest bytes{};  // 32 random bytes, written like a digest
  VEKO_TRY(random_bytes(bytes));
  return digest_hex(bytes);
}

Result<std::string> six_digit_code() {
  // Values at or above 4294 * 10^6 are drawn again so that no code is favoured.
  constexpr std::uint32_t kBound = 4294000000u;
  // A draw is one big-endian 32-bit number. 1000042 gives the code 000042, while 4294000123 is
  // redrawn: the leftover values up to 4294967295 would make the codes 000000 to 967295 slightly
  // more frequent.
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    VEKO_TRY(random_bytes(b));
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                      (std::uint32_t{b[2]} << 8) | b[3];
    if (v < kBound) return fmt::format("{:06}", v % 1000000u);
  }
}

Digest text_digest(std::string_view data) {
  return sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The prefix separates the kinds, so a support token's digest does not match the same text looked
// up as a session. Session tokens are hashed bare; changing a prefix orphans the digests already
// stored.
Digest hash_token(TokenKind kind, std::string_view token) {
  switch (kind) {
    case TokenKind::session:
      return text_digest(token);
    case TokenKind::remote_password:
      return text_digest(fmt::format("remote-password:{}", token));
    case TokenKind::remote_verified:
      return text_digest(fmt::format("remote-verified:{}", token));
    case TokenKind::support:
      return text_digest(fmt::format("support:{}", token));
  }
  return text_digest(token);
}

Digest code_hash(std::string_view token, std::string_view code) {
  return text_digest(fmt::format("{}:{}", token, code));
}

// A change to any of the four values gives another digest, so a digest taken earlier stops
// matching once the account changes.
Digest account_state_hash(std::string_view binding, std::string_view username,
                          std::string_view password_hash, std::string_view contact_email) {
  return text_digest(
      fmt::format("{}\n{}\n{}\n{}", binding, username, password_hash, contact_email));
}

bool tokens_equal(std::string_view a, std::string_view b) {
  Digest da = text_digest(a);
  Digest db = text_digest(b);
  std::uint8_t diff = 0;
  // Differences are gathered with OR across the whole digest, so the time taken does not show
  // where the first one lies.
  for (std::size_t i = 0; i < da.size(); ++i) diff |= static_cast<std::uint8_t>(da[i] ^ db[i]);
  return diff == 0;
}

bool is_token_shape(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace veko::auth
