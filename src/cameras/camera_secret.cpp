/*
 * Encrypts camera passwords for storage and decrypts them for use, with one key kept in a file.
 * Both directions get the key through camera_key, which reads the file again on each call; only
 * encryption may create it. Creation goes through a temporary file and a hard link, so the final
 * path appears with a complete key or not at all. The nonce and tag travel inside the stored text,
 * so decryption needs nothing but that text and the key file.
 */
#include "cameras/camera_secret.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "branch/machine_identity.h"
#include "core/base64.h"

namespace veko::cameras {
namespace {

constexpr std::size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
using Key = std::array<std::uint8_t, kKeyBytes>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// False for a missing file and also for one shorter than the key; the array may then be partly
// filled. Bytes after the first 32 are ignored.
bool read_key(const std::string& path, Key& key) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  return ::read(f.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
}

Result<void> create_key(const std::string& path, Key& key) {
  std::error_code ec;
  // The error code is not examined: if the folder is still missing, the open below fails and
  // reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("無法取得安全亂數");
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses to open a file that already exists, which is why a leftover temporary file is
  // removed first.
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail("無法建立攝影機密碼金鑰檔");
  // The key is flushed to disk before it gets its final name, because passwords encrypted with it
  // would be unreadable if it were lost.
  if (::fchmod(f.fd, 0600) != 0 || ::write(f.fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
      ::fsync(f.fd) != 0)
    return fail("無法寫入攝影機密碼金鑰檔");
  // link() keeps a key another process made first: both then use that one.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    // Replaces the random key just made with the one on disk. A file that is too short is not
    // overwritten: link() fails because the path exists, this read fails too, and the caller gets
    // the error.
    if (read_key(path, key)) return {};
    return fail("無法建立攝影機密碼金鑰檔");
  }
  ::unlink(tmp.c_str());
  return {};
}

// With create false a missing key is an error, since a new key could not open passwords encrypted
// under the old one. The mutex orders threads of this process; link() settles the case of two
// processes.
Result<Key> camera_key(bool create) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  Key key{};
  const auto path = camera_key_path();
  if (read_key(path, key)) return key;
  if (!create) return fail("攝影機密碼無法解開，請重新輸入密碼");
  VEKO_TRY(create_key(path, key));
  return key;
}

}  // namespace

std::string camera_key_path() { return branch::machine_identity_folder() + "/camera-password.key"; }

Result<std::string> protect_camera_password(std::string_view plain) {
  if (plain.empty()) return std::string();
  VEKO_TRY_ASSIGN(auto key, camera_key(true));
  // Layout is nonce, ciphertext, tag. An 8-byte password gives 12 + 8 + 16 = 36 bytes, 48 Base64
  // characters, and 53 with the prefix.
  std::vector<std::uint8_t> out(kNonceBytes + plain.size() + kTagBytes);
  // A fresh nonce for each call, because GCM loses its protection when a nonce repeats under the
  // same key.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) return fail("無法取得安全亂數");
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data() + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) != 1)
    return fail("攝影機密碼加密失敗");
  return std::string(kCameraSecretPrefix) +
         base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Result<std::string> reveal_camera_password(std::string_view stored) {
  if (!stored.starts_with(kCameraSecretPrefix)) return std::string(stored);
  auto unreadable = [] { return fail("攝影機密碼無法解開，請重新輸入密碼"); };
  auto raw = decode_base64(stored.substr(kCameraSecretPrefix.size()));
  // 28 bytes is the least that holds a nonce and a tag; without this check the subtraction for n
  // would wrap around.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return unreadable();
  auto key = camera_key(false);
  if (!key) return unreadable();
  const std::size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  Cipher c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag has to be set before the final call, which verifies it. Until that succeeds the
  // decrypted bytes are unverified, so they are dropped on failure.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->data(), raw->data()) != 1 ||
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, raw->data() + kNonceBytes,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          raw->data() + kNonceBytes + n) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1)
    return unreadable();
  return plain;
}

}  // namespace veko::cameras
