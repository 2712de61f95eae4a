// Camera passwords at rest: AES-256-GCM under a 32-byte key file (0600) in the
// machine-identity folder, stored as "enc1:" + Base64(nonce, ciphertext, tag).
// A stored value without the prefix is an old plain one and is read as it is.
// Thread-safe: the key is created once under a lock.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::cameras {

inline constexpr std::string_view kCameraSecretPrefix = "enc1:";

// "" stays "" so has_password keeps meaning "a password was given".
Result<std::string> protect_camera_password(std::string_view plain);
// Fails with "攝影機密碼無法解開，請重新輸入密碼" when the value cannot be decrypted.
Result<std::string> reveal_camera_password(std::string_view stored);

// The key file's path (tests point VEKO_ROVEVA_DATA_DIR at a temporary folder).
std::string camera_key_path();

}  // namespace veko::cameras
