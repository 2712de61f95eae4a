/*
 * Recomputes the response of an HTTP Digest header from a known password and compares it with the
 * one sent. digest_fields() turns the header into a map, and digest_valid() takes from it the
 * values the client chose, such as cnonce and uri, while the caller supplies the values to be
 * matched.
 */
#include "support/http/digest_check.h"

#include <cstdio>

#include <openssl/evp.h>

namespace veko::test {
namespace {

std::string hex(const EVP_MD* md, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, md, nullptr);
  std::string h;
  // Two hex digits and the terminator.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    h += buf;
  }
  return h;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::map<std::string, std::string> digest_fields(const std::string& a) {
  std::map<std::string, std::string> f;
  if (a.rfind("Digest ", 0) != 0) return f;
  // The length of "Digest ".
  size_t i = 7;
  while (i < a.size()) {
    while (i < a.size() && (a[i] == ' ' || a[i] == ',')) ++i;
    const auto eq = a.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = a.substr(i, eq - i);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    std::string value;
    if (i < a.size() && a[i] == '"') {
      for (++i; i < a.size() && a[i] != '"'; ++i) {
        // The backslash is dropped and the next character taken literally, so an escaped quote
        // does not end the value. Commas inside quotes do not split it either.
        if (a[i] == '\\') ++i;
        value += a[i];
      }
      ++i;
    } else {
      const auto comma = a.find(',', i);
      // An unquoted value runs to the next comma or the end: "nc=00000001, qop=auth" gives
      // 00000001.
      value = a.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
      i = comma == std::string::npos ? a.size() : comma;
    }
    f[key] = value;
  }
  return f;
}

bool digest_valid(const std::string& authorization, const std::string& method, const std::string& realm,
                  const std::string& nonce, const std::string& user, const std::string& password) {
  auto f = digest_fields(authorization);
  // Reading a missing field through [] yields an empty string, which fails against a non-empty
  // expectation.
  if (f["username"] != user || f["realm"] != realm || f["nonce"] != nonce) return false;
  const std::string alg = upper(f.count("algorithm") ? f["algorithm"] : "MD5");
  // Matching the prefix makes SHA-256-SESS use SHA-256 as well; other names use MD5.
  const EVP_MD* md = alg.rfind("SHA-256", 0) == 0 ? EVP_sha256() : EVP_md5();
  std::string ha1 = hex(md, user + ":" + realm + ":" + password);
  // The session variants hash the first result again with both nonces.
  if (alg.size() > 5 && alg.substr(alg.size() - 5) == "-SESS") ha1 = hex(md, ha1 + ":" + nonce + ":" + f["cnonce"]);
  const std::string ha2 = hex(md, method + ":" + f["uri"]);
  // The presence of qop selects the longer form, which mixes in the request counter and the client
  // nonce.
  const std::string expected = f.count("qop") ? hex(md, ha1 + ":" + nonce + ":" + f["nc"] + ":" + f["cnonce"] +
                                                            ":" + f["qop"] + ":" + ha2)
                                              : hex(md, ha1 + ":" + nonce + ":" + ha2);
  return f["response"] == expected;
}

}  // namespace veko::test
