// Why a card was refused, and whether a person would pass a door: two read-only
// explanations over the host's data that never talk to a controller.
// explain_roveva follows one stored access event from the card to the person,
// the access row, the group's doors and the controller's apply state and names
// one case with the action that would fix it; diagnose_roveva gives a checklist
// for a person, a controller, a door and a local moment.
// Plain functions over the caller's connection (autocommit mode: the person plan
// is built inside a read transaction of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::why {

// The answer object as JSON, or "找不到這筆通行紀錄" / a database error.
Result<std::string> explain_roveva(db::Connection& conn, std::int64_t event_id);

// Requires: user_no 1..65535, door 1..16 (the route checks them).
Result<std::string> diagnose_roveva(db::Connection& conn, std::uint32_t user_no, std::string_view device_key,
                                    unsigned door, const NaiveDateTime& at);

}  // namespace veko::why
