// The daily attendance-exception digest of the scheduler: from 09:00 local time,
// once a day, the open exceptions of yesterday go to the attendance webhook.
// The attendance services it reads (the day's rows and their exceptions) belong to
// the attendance engine, which fills them in; until then a day has no exception
// rows and nothing is sent. The webhook sender is the attendance engine's, reached
// through the neighbour services.
// Uses its own connection per call; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "event/scheduler.h"

namespace veko::event {

// The evaluated attendance rows of one day ("%Y-%m-%d").
Result<std::vector<DigestRow>> parse_daily_rows(db::Connection& conn, const std::string& day, int a,
                                                int b);
// The exception rows among them.
Result<std::vector<DigestRow>> month_exception_rows(db::Connection& conn,
                                                    const std::vector<DigestRow>& rows);

// One digest step of a scheduler pass.
void run_daily_digest(const std::string& db_path, const NaiveDateTime& local_now);

}  // namespace veko::event
