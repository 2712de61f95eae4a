/*
 * Builds the one-line text of an event, with event_name_for supplying the name inside it.
 */
#include "event/event_display.h"

#include <fmt/format.h>

#include "branch/event_names.h"

namespace veko::event {

std::string_view event_name_for(unsigned func_code, unsigned extra) {
  if (func_code == 49) {
    if (extra == 0) return "節電器｜關閉";
    if (extra == 1) return "節電器｜啟動";
    // Any extra byte other than 0 or 1 ends here, so 2 and 200 give the same name.
    return "節電器｜插拔卡";
  }
  return branch::event_name_of(func_code);
}

std::string event_display_text(const protocol::EventRecord& e) {
  return fmt::format("{} | node {:>3} | user {:>5} | card {} | {} (0x{:02X})", protocol::event_time_text(e), e.node,
                     e.user_addr, protocol::card_site_code_text(e.card_tag), event_name_for(e.func_code, e.extra),
                     e.func_code);
}

}  // namespace veko::event
