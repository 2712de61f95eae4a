// Personal outings: the outing record as JSON, the staff list of a month, the
// final decision and withdrawal of an outing, and the leave span proposed for
// an outing's excess minutes. Starting and returning are the portal's.
// Thread-safety: functions on the caller's connection, inside its transaction
// where they write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::requests {

// Columns 0..10: id, work_date, out_at, return_at, return_manual, minutes,
// reason, status, review_note, leave_request_id, converted flag.
Result<nlohmann::json> outing_to_json(const db::Statement& row);

// {"ok":true,"month","rows"} for "YYYY-MM": the month's outings of active
// persons, withdrawn ones left out, newest first.
Result<std::string> list_outings(db::Connection& conn, std::string_view month);

// "approved" or "rejected" of a pending outing; a rejection needs 3 characters.
Result<void> update_outing_status(db::Connection& conn, std::int64_t id, std::string_view decision,
                                  std::int64_t reviewer, std::string_view note);

// An outing that is out or pending becomes withdrawn, with its audit row.
// `own_user_no` set: only that person's outing.
Result<void> withdraw_outing(db::Connection& conn, std::int64_t id, std::int64_t actor,
                             std::optional<std::int64_t> own_user_no);

// "YYYY-MM-DD HH:MM" as a local date-time; anything else is none.
std::optional<NaiveDateTime> parse_local_minute(std::string_view text);

// For the first returned, pending or approved, not yet converted outing of the
// list: {"outing_id","date","start","end"} covering `excess_minutes` before
// its return.
std::optional<nlohmann::json> outing_excess_leave_span(const nlohmann::json& outings, std::int64_t excess_minutes);

}  // namespace veko::requests
