/*
 * Turns hexadecimal key and signature text into bytes and checks Ed25519 signatures over a context
 * joined to a payload. check_signature builds a list of at most one key and hands it to
 * verify_signed, which decodes the signature, assembles the message once and tries
 * ed25519_verifies with one key after another until one succeeds. Malformed text and a failed
 * check stay distinct results until check_signature maps them to the caller's two messages.
 */
#include "core/signed_text.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/text_units.h"

namespace veko {
namespace {

// -1 marks a character that is no digit; hex_decode tests both halves for it before combining
// them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a7" hi is 10 and lo is 7, so the byte is 10 * 16 + 7 = 167.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0..15; a negative char would give a negative index into
  // kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<PublicKey> parse_public_key_hex(std::string_view hex) {
  // The length is tested before decoding, so a decoded key has exactly 32 bytes and the copy below
  // fills the array without overrunning it.
  auto bytes = hex.size() == 64 ? hex_decode(hex) : std::nullopt;
  if (!bytes) return std::nullopt;
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Plain concatenation: no separator is added, so the context must bring its own terminator, as the
// constants in the header do with their line feed.
std::string signed_message(std::string_view context, std::string_view payload) {
  std::string m(context);
  m += payload;
  return m;
}

bool ed25519_verifies(const PublicKey& key, std::string_view signature, std::string_view message) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL therefore needs the
  // one-shot EVP_DigestVerify here, not update calls.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

SignedCheck verify_signed(std::string_view signature_text, std::string_view payload, std::string_view context,
                          std::span<const PublicKey> keys) {
  auto sig = hex_decode(trim_space(signature_text));
  if (!sig || sig->size() != 64) return SignedCheck::malformed;
  const std::string message = signed_message(context, payload);
  for (const auto& key : keys)
    if (ed25519_verifies(key, *sig, message)) return SignedCheck::accepted;
  return SignedCheck::invalid;
}

Result<void> check_signature(std::string_view signature_text, std::string_view payload, std::string_view context,
                             std::string_view key_hex, std::string_view malformed_text,
                             std::string_view invalid_text) {
  std::vector<PublicKey> keys;
  // A key text that does not parse leaves the list empty, so even a well-formed signature ends as
  // invalid.
  if (auto key = parse_public_key_hex(key_hex)) keys.push_back(*key);
  switch (verify_signed(signature_text, payload, context, keys)) {
    case SignedCheck::accepted: return {};
    case SignedCheck::malformed: return fail(std::string(malformed_text));
    case SignedCheck::invalid: break;
  }
  return fail(std::string(invalid_text));
}

}  // namespace veko
