// What happens to members when their time runs out: hour passes are revoked by
// the server itself at their end time (and rewritten every five minutes that day
// to controllers that still wait), expired members are anonymised once a day
// after `anonymize_days`. Both run as steps of the maintenance loop.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "branch/maintenance.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::members {

// Members revoked automatically on `day` that a controller still waits for.
Result<std::vector<std::uint32_t>> pending_auto_revokes(db::Connection& conn, std::string_view day);

Result<void> run_member_auto_revoke(db::Connection& conn, const branch::MaintenancePass& pass);
Result<void> run_member_anonymize(db::Connection& conn, const branch::MaintenancePass& pass);

}  // namespace veko::members
