/*
 * Computes SHA-256 over bytes, text and files with an OpenSSL digest context owned by Sha256. The
 * helpers feed a context through update and move it into sha256_finish, which ends it, so no more
 * data can follow. sha256_file takes the same path in chunks.
 */
#include "core/sha256.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace veko {

// Ties the OpenSSL context to the object's life: initialised on construction, freed on
// destruction.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where the type is complete.
Sha256::~Sha256() = default;
// A moved-from Sha256 holds no Impl, so it may only be destroyed or assigned to, not updated.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}
void Sha256::update(std::string_view text) { EVP_DigestUpdate(impl_->ctx, text.data(), text.size()); }

Sha256 sha256_digest() { return Sha256(); }

// Taking the context by value consumes it, and it is freed on return.
Digest sha256_finish(Sha256 ctx) {
  Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.impl_->ctx, d.data(), &len);
  return d;
}

std::string digest_hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (auto b : d) {
    // High half first: 0xaf becomes "af", and 32 bytes give 64 characters.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string sha256_bytes_hex(Sha256 ctx) { return digest_hex(sha256_finish(std::move(ctx))); }

Digest sha256_bytes(std::span<const std::uint8_t> bytes) {
  Sha256 c;
  c.update(bytes);
  return sha256_finish(std::move(c));
}
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(sha256_bytes(bytes)); }
std::string sha256_hex(std::string_view text) {
  Sha256 c;
  c.update(text);
  return sha256_bytes_hex(std::move(c));
}

Result<FileDigest> sha256_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("無法開啟檔案 {}：{} (os error {})", path, std::strerror(errno), errno));
  struct Closer {
    int fd;
    // Closes the descriptor on every way out, including a failed read.
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 c;
  std::vector<std::uint8_t> buf(1 << 20);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("無法讀取檔案 {}：{} (os error {})", path, std::strerror(errno), errno));
    if (n == 0) break;
    c.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    // Counts the bytes actually hashed, so size and digest describe the same data.
    out.bytes += static_cast<std::uint64_t>(n);
  }
  out.hex = sha256_bytes_hex(std::move(c));
  return out;
}

}  // namespace veko
