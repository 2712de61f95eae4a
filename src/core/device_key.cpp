/*
 * Joins address and node; fmt prints the uint8_t as a decimal number.
 */
#include "core/device_key.h"

#include <fmt/format.h>

namespace veko {

std::string device_key(std::string_view address, std::uint8_t node) {
  return fmt::format("{}@{}", address, node);
}

}  // namespace veko
