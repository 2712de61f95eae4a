// Face templates of E-series controllers (0x8F sub-commands 0x31..0x34): 784
// bytes read and written in four blocks, and the test tools that check, copy and
// delete them. Blocks are never resent; template bytes stay in WipedBuffer and
// are never written anywhere. Every block read waits 600 ms first (through the
// process clock) as the controller needs. Thread-safe; device_lock is taken per
// request, except the copy's block writes, which go on connections of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/frame.h"
#include "server/wiped_buffer.h"

namespace veko::server {

inline constexpr std::size_t kFaceTemplate = 784;

Result<void> check_face_range(std::uint16_t offset, std::uint16_t length);
Result<protocol::Bytes> face_read_frame(std::uint8_t node, std::uint32_t position,
                                        std::uint16_t offset, std::uint16_t length);
Result<protocol::Bytes> face_delete_frame(std::uint8_t node, std::uint32_t position);

// The 784 bytes, none when the controller has no face data at the position, or an error.
Result<std::optional<WipedBuffer>> read_face_template(const std::string& address, std::uint8_t node,
                                                      std::uint32_t position);

using Print = std::function<void(std::string_view)>;

// The face tools of the command line; each prints its lines through `print`.
Result<void> face_check(const std::string& address, std::uint8_t node, std::uint32_t position,
                        const std::optional<std::string>& fxl_path, const Print& print);
Result<void> face_copy(const std::string& address, std::uint8_t node, std::uint32_t source,
                       std::uint32_t target, const Print& print);
Result<void> face_delete(const std::string& address, std::uint8_t node, std::uint32_t position,
                         const Print& print);

}  // namespace veko::server
