// A byte buffer for biometric data: its size is fixed when it is made (so no
// reallocation leaves an unwiped copy behind) and its bytes are overwritten with
// zeros before the memory is released. Move-only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace veko::server {

class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(std::size_t size);            // zero-filled
  WipedBuffer(std::span<const std::uint8_t> bytes);  // NOLINT: a copy of the bytes
  ~WipedBuffer() { wipe(); }
  WipedBuffer(WipedBuffer&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  WipedBuffer& operator=(WipedBuffer&& o) noexcept;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> view() const { return {data_.get(), size_}; }
  // Zeroes the bytes and releases them; the buffer is empty afterwards.
  void wipe();

  friend bool operator==(const WipedBuffer& a, const WipedBuffer& b);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Zeroes a vector's bytes (request and reply frames that carried template blocks)
// and empties it.
void wipe_bytes(std::vector<std::uint8_t>& bytes);

}  // namespace veko::server
