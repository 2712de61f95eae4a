/*
 * Builds the encrypted body of one push message. A fresh key pair is combined with the browser's
 * public key by ECDH, HKDF turns the shared secret into a content key and a nonce, and seal
 * encrypts the payload as a single record. The header carries the salt and the sender's public
 * point, which the browser needs to derive the same key. The lengths of inputs and derived values
 * are checked before seal runs, because seal itself checks none.
 */
#include "web_push/payload.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "web_push/p256.h"

namespace veko::web_push {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Expects a 16-byte cek and a 12-byte nonce, as OpenSSL reads that many bytes from the pointers.
// The result is the ciphertext, as long as plain, followed by the 16-byte tag.
Result<std::string> seal(const std::string& cek, const std::string& nonce, const std::string& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Initialised in two steps: the cipher has to be chosen before the nonce length can be set, and
  // the length before the nonce is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(cek), u(nonce)) != 1)
    return fail("建立 AES-128-GCM 金鑰失敗");
  std::string out(plain.size() + 16, '\0');
  int len = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), o, &len, u(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
    return fail("推播內容加密失敗");
  return out;
}

}  // namespace

Result<std::string> encrypt_push_payload(std::string_view subscription_key, std::string_view auth_secret,
                                         std::string_view payload) {
  if (subscription_key.size() != 65 || static_cast<unsigned char>(subscription_key[0]) != 0x04)
    return fail("訂閱公鑰必須為 65 位元組未壓縮 P-256 公鑰");
  if (auth_secret.size() != 16) return fail("訂閱驗證密鑰必須為 16 位元組");
  if (payload.size() > kMaxPushPayload) return fail("推播內容過長");
  Pkey ephemeral = generate_p256();
  if (!ephemeral) return fail("無法產生暫時金鑰");
  const std::string sender = public_point(ephemeral.get());
  if (sender.empty()) return fail("無法計算暫時公鑰");
  std::string salt(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) return fail("無法產生隨機鹽值");
  Pkey peer = p256_public_from_point(subscription_key);
  const std::string shared = peer ? ecdh_secret(ephemeral.get(), peer.get()) : std::string();
  if (shared.empty()) return fail("ECDH 金鑰協商失敗（訂閱公鑰無效）");
  if (sender.size() != 65 || sender[0] != 0x04) return fail("暫時公鑰長度或格式無效");
  if (shared.size() != 32) return fail("密鑰長度無效");
  using namespace std::string_literals;
  // The s suffix keeps the zero byte that ends the label; a plain C string would lose it. The
  // browser's key comes before the sender's, giving 14 + 65 + 65 = 144 bytes, and the other side
  // must build the same order.
  const std::string key_info = "WebPush: info\0"s + std::string(subscription_key) + sender;
  const std::string ikm = hkdf_sha256(auth_secret, shared, key_info, 32);
  const std::string cek = ikm.empty() ? "" : hkdf_sha256(salt, ikm, "Content-Encoding: aes128gcm\0"s, 16);
  const std::string nonce = ikm.empty() ? "" : hkdf_sha256(salt, ikm, "Content-Encoding: nonce\0"s, 12);
  if (ikm.size() != 32 || cek.size() != 16 || nonce.size() != 12) return fail("HKDF 輸出失敗");
  // The byte 0x02 marks the last record. The longest payload gives 3000 + 1 + 16 = 3017 bytes,
  // which fits the one record of 4096.
  VEKO_TRY_ASSIGN(std::string sealed, seal(cek, nonce, std::string(payload) + '\x02'));
  std::string body = salt;
  // Record size 4096 in big-endian order; the explicit length 4 is needed because the text starts
  // with a zero byte. The next byte, 65, is the length of the sender's point. A 10-byte payload
  // ends as 16 + 4 + 1 + 65 + 27 = 113 bytes.
  body += std::string("\x00\x00\x10\x00", 4);
  body += static_cast<char>(65);
  body += sender;
  body += sealed;
  return body;
}

}  // namespace veko::web_push
