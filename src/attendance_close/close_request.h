// One month close as the close route runs it: the month evaluated once, date by
// date in one context, in a read transaction (the exception counts taken from
// the same rows the snapshot keeps), then the short immediate seal.
// Thread-safety: the caller's connection, one thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_close {

// The id of the new close version, or the first refusal.
Result<std::int64_t> close_month_request(db::Connection& conn, const std::string& month, std::int64_t account_id,
                                         bool acknowledged);

}  // namespace veko::attendance_close
