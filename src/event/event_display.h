// The name and the one-line text of a controller event as people read them.
#pragma once

#include <string>
#include <string_view>

#include "protocol/events.h"

namespace veko::event {

// Function code 49 (power saver) is named by its extra byte; others by the table.
std::string_view event_name_for(unsigned func_code, unsigned extra);

// "{time} | node {:>3} | user {:>5} | card {site:card} | {name} (0x{code})".
std::string event_display_text(const protocol::EventRecord& e);

}  // namespace veko::event
