// The daily attendance-exception digest of the scheduler: from 09:00 local time,
// once a day, the open exceptions of yesterday go to the attendance webhook.
// The day's exception rows and the webhook sender are the attendance engine's,
// reached through the neighbour services; without them a day has no rows.
// Uses its own connection per call; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "event/scheduler.h"

namespace veko::event {

// One digest step of a scheduler pass.
void run_daily_digest(const std::string& db_path, const NaiveDateTime& local_now);

}  // namespace veko::event
