// Current definitions of the payroll tables (rate sources, profiles, items, runs,
// recurring items, overrides, pay-slip reads) and the approval workflows. The
// person-linked unique indexes of profiles and month overrides are created by the
// step that adds person_id to older tables.
#pragma once

#include <span>

#include "db/schema_tables.h"

namespace veko::db {

std::span<const TableDef> payroll_table_defs();

}  // namespace veko::db
