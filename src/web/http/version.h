// The program version text reported in every answer header, the health answer and
// runtime.json.
#pragma once

#include <string_view>

namespace veko::web {

inline constexpr std::string_view kProgramVersion = "0.2.271";

}  // namespace veko::web
