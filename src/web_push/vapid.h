// The server's VAPID identity for web push: the P-256 signing pair kept in two
// settings (made on first use, replaced when damaged), the "sub" claim, and the
// signed Authorization value for one push endpoint.
// Thread-safety: free functions on the caller's connection; two first uses at
// once both end with the pair that was stored first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "web_push/p256.h"

namespace veko::web_push {

struct VapidKeys {
  Pkey key;
  std::string pkcs8;       // Base64url as stored
  std::string public_key;  // Base64url of the 65-byte point
};

inline constexpr std::string_view kVapidPrivateSetting = "web_push_vapid_pkcs8";
inline constexpr std::string_view kVapidPublicSetting = "web_push_vapid_public";
// Named as the subject when this host has no remote https address.
inline constexpr std::string_view kVapidContact = "mailto:push@veko-roveva.com";

Result<VapidKeys> vapid_keys(db::Connection& conn);
std::string vapid_jwt_subject(db::Connection& conn);
// "vapid t={token}, k={public key}"; now in Unix seconds.
Result<std::string> vapid_authorization(std::string_view endpoint, const VapidKeys& keys, std::string_view subject,
                                        std::int64_t now);

}  // namespace veko::web_push
