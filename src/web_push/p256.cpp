/*
 * Wraps the OpenSSL 3 calls behind message encryption and VAPID signing. Keys enter by generation,
 * from PKCS#8, or from a raw point, and the last two are checked to be P-256 before a handle is
 * returned. The remaining functions borrow such a handle and give back raw bytes in a std::string.
 * No function throws an error of its own: failure is a null key or an empty string, so callers
 * must test each result before using it.
 */
#include "web_push/p256.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <vector>

namespace veko::web_push {
namespace {

// One stateless deleter with an overload per OpenSSL type, so that Owned<T> frees its object on
// every early return below.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Tests the key type first, then the curve by OpenSSL's own name for P-256, "prime256v1". A key on
// another curve such as secp384r1 is also EC, so the type alone would not do.
bool is_p256(EVP_PKEY* key) {
  char group[32] = {};
  std::size_t len = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

}  // namespace

Pkey generate_p256() { return Pkey(EVP_EC_gen("P-256")); }

Pkey load_pkcs8_p256(std::string_view der) {
  const unsigned char* p = bytes(der);
  Owned<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed. Comparing p with the end refuses input that has extra bytes
  // after a valid structure.
  if (!info || p != bytes(der) + der.size()) return nullptr;
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key || !is_p256(key.get())) return nullptr;
  return key;
}

Pkey p256_public_from_point(std::string_view point) {
  // An uncompressed point is the byte 0x04 followed by 32 bytes of x and 32 of y, hence 65. The
  // size test comes first so that point[0] is not read from empty input.
  if (point.size() != 65 || static_cast<unsigned char>(point[0]) != 0x04) return nullptr;
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  // Ownership is taken before the curve check, so a refused point is freed too.
  Pkey key(raw);
  // fromdata does not prove the point lies on the curve.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

std::string pkcs8_of(EVP_PKEY* key) {
  Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  unsigned char* out = nullptr;
  // With out null, i2d allocates the buffer itself; it is copied into der and must then be
  // released with OPENSSL_free.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

// The buffer holds exactly the uncompressed form. A key that reports its point compressed (33
// bytes) fails the length test and gives "".
std::string public_point(EVP_PKEY* key) {
  std::string out(65, '\0');
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                      out.size(), &len) != 1 ||
      len != 65)
    return {};
  return out;
}

std::string ecdh_secret(EVP_PKEY* mine, EVP_PKEY* peer) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(mine, nullptr));
  std::size_t len = 0;
  // The derive call with a null buffer just reports the size needed; the second one writes the
  // secret and sets the real length, which the resize applies.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1)
    return {};
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return {};
  out.resize(len);
  return out;
}

// No mode is passed, so OpenSSL runs its default, extract followed by expand, in one call. The
// parameters point into the caller's views, which must stay alive until the derive returns; the
// const_casts are there because the OSSL_PARAM constructors take non-const pointers.
std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return {};
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return {};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1) return {};
  return out;
}

std::string es256_sign(EVP_PKEY* key, std::string_view input) {
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(input), input.size()) != 1)
    return {};
  // len is an upper bound here, since a DER signature varies in length; the second call lowers it
  // to the true size, which the parser below is given.
  std::vector<unsigned char> der(len);
  if (EVP_DigestSign(md.get(), der.data(), &len, bytes(input), input.size()) != 1) return {};
  const unsigned char* p = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return {};
  std::string out(64, '\0');
  // DER drops leading zeros, while JWS wants two fixed halves. An r of 31 bytes is padded on the
  // left to 32, so s always starts at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(out.data()), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(out.data()) + 32, 32) != 32)
    return {};
  return out;
}

}  // namespace veko::web_push
