// The few P-256 and HKDF steps web push needs, over OpenSSL 3: a key pair from
// the secure random source, its raw public point, PKCS#8 in and out, ECDH, and
// ES256 signatures in the fixed 64-byte form of JWS. Thread-safe.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::web_push {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey generate_p256();                                  // null on failure
Pkey load_pkcs8_p256(std::string_view der);            // null unless a P-256 private key
Pkey p256_public_from_point(std::string_view point);   // null unless a valid 65-byte point
std::string pkcs8_of(EVP_PKEY* key);                   // "" on failure
std::string public_point(EVP_PKEY* key);               // 65 bytes, "" on failure
std::string ecdh_secret(EVP_PKEY* mine, EVP_PKEY* peer);  // "" when refused
std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length);
std::string es256_sign(EVP_PKEY* key, std::string_view input);  // r ‖ s, "" on failure

}  // namespace veko::web_push
