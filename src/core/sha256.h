// SHA-256 digests in byte, hex-text and file form (OpenSSL underneath).
// Thread-safe; a Sha256 context belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);

 private:
  friend Digest sha256_finish(Sha256 ctx);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest sha256_bytes(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);
Sha256 sha256_digest();
Digest sha256_finish(Sha256 ctx);
std::string sha256_bytes_hex(Sha256 ctx);
std::string digest_hex(const Digest& d);

struct FileDigest {
  std::string hex;
  std::uint64_t bytes = 0;
};
Result<FileDigest> sha256_file(const std::string& path);

}  // namespace veko
