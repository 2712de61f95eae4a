// The name of one controller everywhere (tables, locks, logs): "{address}@{node}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veko {

std::string device_key(std::string_view address, std::uint8_t node);

}  // namespace veko
