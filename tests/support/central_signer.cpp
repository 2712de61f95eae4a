/*
 * Signs test payloads with the private key in the PEM file named at build time and writes the
 * result as lowercase hex. Tickets and tokens pass through signature_hex(), which reads the key
 * anew on each call and throws when the key cannot be read or signing fails.
 */
#include "support/central_signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <stdexcept>

namespace veko::test {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

std::string signature_hex(std::string_view payload, std::string_view context) {
  std::FILE* f = std::fopen(VEKO_TEST_CENTRAL_KEY_PEM, "rb");
  if (!f) throw std::runtime_error("no test key pair");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("unreadable test key");
  // The context goes in front of the payload inside the signed message, so a verifier must prepend
  // the same bytes.
  std::string message(context);
  message += payload;
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No digest is named because Ed25519 hashes the message itself; this also requires the one-shot
  // EVP_DigestSign.
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("signing failed");
  return hex(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::string sign_central_token(std::string_view payload, std::string_view context) {
  // The payload travels without its context, which is covered only by the signature.
  return hex(payload) + "." + signature_hex(payload, context);
}

std::string support_ticket(const nlohmann::json& claims) { return sign_central_token(claims.dump()); }

}  // namespace veko::test
