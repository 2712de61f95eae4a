// Where web push may go: the text rules for a browser's endpoint (https, no
// credentials, no local or internal names, no private or odd numeric hosts) and
// the resolver that refuses a public name pointing at a non-public address.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace veko::web_push {

// The endpoint trimmed, or the message of the first rule it breaks.
Result<std::string> check_push_endpoint(std::string_view text);

// SafePushResolver: the addresses of the host, refused when any is not public.
Result<std::vector<std::string>> safe_push_resolve(const std::string& host, std::uint16_t port);

}  // namespace veko::web_push
