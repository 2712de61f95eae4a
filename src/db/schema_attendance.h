// Current definitions of the attendance tables: calendars and former schedules,
// requests and their days, balances, month closes, the schedule workbench,
// locations, groups, leave types and the approval steps of requests.
// attendance_leave_types is defined without the six columns the leave-type steps
// add (their data updates run when the columns are added), and
// attendance_leave_requests without the two columns its later step adds.
#pragma once

#include <span>

#include "db/schema_tables.h"

namespace veko::db {

std::span<const TableDef> attendance_table_defs();

}  // namespace veko::db
