// The cards of the home page for one signed-in account: the person's own day,
// month, balances, shortcuts and recent requests, the manager's team, HR head
// counts, the month's payroll run, backup and update state, the reports entry
// and the devices overview. Every card is optional: one whose condition does not
// hold or whose source fails is left out. Never fails.
// Thread-safety: reads the given connection only.
#pragma once

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "db/sqlite.h"

namespace veko::home {

// An object with at most the keys me, quick, my_requests, team, hr, payroll,
// system, reports and rooms, in ascending order.
nlohmann::json build_home_overview(db::Connection& conn, const auth::Session& session);

}  // namespace veko::home
