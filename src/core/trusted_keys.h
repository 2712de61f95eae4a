// The Ed25519 public keys this build trusts, deployment settings of the build:
// the central back office's (support tickets), the update publisher's and the
// connector list's. A test build without them trusts one pair of its own.
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace veko {

// 64 hexadecimal digits each, or empty when the build has none.
std::string_view central_key_hex();
std::string_view update_key_hex();
std::string_view connector_key_hex();

}  // namespace veko
