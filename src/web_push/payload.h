// One web push message body in the aes128gcm content coding (RFC 8188) keyed for
// one browser subscription (RFC 8291): salt, record size 4096, the sender's
// ephemeral public key, one sealed record. A new key and salt every call.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::web_push {

inline constexpr std::size_t kMaxPushPayload = 3000;

// The body is the payload length plus 103 bytes.
Result<std::string> encrypt_push_payload(std::string_view subscription_key, std::string_view auth_secret,
                                         std::string_view payload);

}  // namespace veko::web_push
