/*
 * Holds bytes in a block of fixed size and overwrites them through OPENSSL_cleanse, which the
 * compiler does not remove as a useless write, before the memory is released.
 */
#include "server/wiped_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace veko::server {

WipedBuffer::WipedBuffer(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

WipedBuffer::WipedBuffer(std::span<const std::uint8_t> bytes) : WipedBuffer(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& o) noexcept {
  if (this != &o) {
    // Must come before the move, which would free the old block with its bytes still in it.
    wipe();
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

void WipedBuffer::wipe() {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const WipedBuffer& a, const WipedBuffer& b) {
  return a.size_ == b.size_ && std::equal(a.data(), a.data() + a.size_, b.data());
}

void wipe_bytes(std::vector<std::uint8_t>& bytes) {
  // Has to run before clear, which sets the size to 0.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
  bytes.shrink_to_fit();
}

}  // namespace veko::server
