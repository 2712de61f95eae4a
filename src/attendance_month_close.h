// Month close of the attendance engine, as far as event collection meets it: a
// punch that arrives for a month already closed is recorded as a late punch.
// Not built yet: no month can be closed, so there is nothing to record.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko {

// Runs inside the caller's transaction.
Result<void> note_late_punch_for_closed_month(db::Connection& conn, std::int64_t user_no, std::string_view date,
                                              std::string_view time, std::string_view source);

}  // namespace veko
