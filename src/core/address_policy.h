// Which IP addresses a controller or camera may have, and which count as public
// for outbound targets (webhooks, push endpoints). Stateless; thread-safe.
#pragma once

#include <string_view>

#include "core/error.h"

namespace veko {

// Refuses unspecified, broadcast, multicast, link-local and (unless
// VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES is "1") loopback addresses.
Result<void> check_device_address(std::string_view ip);

// False for a text that is no IP address literal.
bool is_public_address(std::string_view ip);

}  // namespace veko
