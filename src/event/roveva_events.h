// Access events and attendance punches. An event is written once into
// roveva_events with snapshots of the person and the controller at that moment,
// so later renames or transfers never change history; an allowed card read
// (function code 11) also becomes a punch, linked to its event.
// Both operations run inside the caller's transaction and open none themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"
#include "protocol/events.h"

namespace veko::event {

inline constexpr std::uint8_t kAllowedCardRead = 11;
inline constexpr std::uint8_t kPowerSaver = 49;

// True when a new event row was inserted (an identical event is ignored).
Result<bool> record_roveva_event(db::Connection& conn, const protocol::EventRecord& record,
                                 std::optional<std::string_view> device_key, std::string_view source);

// True when a new punch row was inserted (the same person and minute is ignored).
Result<bool> insert_punch(db::Connection& conn, std::int64_t user_no, std::string_view date,
                          std::string_view time, std::string_view source);

}  // namespace veko::event
