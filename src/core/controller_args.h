// Command-line forms of a controller: "host[:port]" and the node number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko {

inline constexpr std::string_view kDefaultControllerPort = "1621";

// Keeps a text that holds a colon; otherwise appends ":1621".
std::string parse_controller_address(std::string_view text);

// A whole number 0..255, else "node 須為 0~255: {parser text}".
Result<std::uint8_t> parse_node_arg(std::string_view text);

// The number parser's own error texts for unsigned decimal input.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
Result<std::int64_t> parse_signed(std::string_view text, std::int64_t min, std::int64_t max);

}  // namespace veko
