// Card numbers as people type them: "site:card" pairs or ABA decimal numbers,
// normalised to the 32-bit card tag. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veko::protocol {

struct CardNumber {
  std::uint32_t tag = 0;
  std::string text;  // canonical "site:ccccc"
};

// nullopt for empty input; an Error with the message for bad input.
Result<std::optional<CardNumber>> parse_card_number(std::string_view text, bool aba_allowed);

}  // namespace veko::protocol
