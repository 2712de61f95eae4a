// Names of controller event function codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace veko::branch {

// Codes 0..59 from the event-name table; anything above is "其他事件".
std::string_view event_name_of(unsigned func_code);

}  // namespace veko::branch
