// The groups of schema steps, in the order run_schema_steps() calls them.
#pragma once

#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace veko::db::steps {

Result<void> people_and_access(Connection& conn);  // before the transaction
Result<void> events_devices_accounts(Connection& conn, bool pre_existing);
Result<void> permission_groups(Connection& conn);  // marker-guarded group moves
Result<void> collection_jobs_and_hr(Connection& conn);

// An e-mail address worth storing: one at-sign, dotted domain, printable ASCII.
bool plausible_email(std::string_view s);

}  // namespace veko::db::steps
