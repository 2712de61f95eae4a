// What the day board reads for one date before it builds rows: the people, and
// per user number their leave, punches in the date's window, waiting corrections
// and overtime. One query per kind of data for the whole date.
// Thread-safety: the caller's connection, one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attendance_roster/day_roster.h"
#include "attendance_workbench/eval_context.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::attendance_roster {

struct RosterPerson {
  std::int64_t user_no = 0;
  std::string name;
};

struct LeaveEntry {
  std::int64_t pending = 0, approved = 0;
  double pending_units = 0, approved_units = 0;
  std::string label;
};

struct OvertimeEntry {
  std::int64_t pending = 0, approved = 0;
  std::vector<std::pair<std::string, std::string>> approved_spans;  // start, end "HH:MM"
};

struct DayWindow {
  std::string date, next_date, prev_date, cutoff;
};

struct RosterInputs {
  std::vector<RosterPerson> people;
  std::map<std::int64_t, LeaveEntry> leave;
  std::map<std::int64_t, std::vector<RosterPunch>> punches;
  std::map<std::int64_t, std::int64_t> pending_corrections;
  std::map<std::int64_t, OvertimeEntry> overtime;
  std::optional<std::set<std::int64_t>> department;
  std::set<std::int64_t> evaluation;  // unused when the month is closed
};

// D, its neighbours and the context's day cutoff; "日期超出範圍" past the calendar's end.
Result<DayWindow> day_window(attendance_workbench::EvalContext& ctx, NaiveDate d);
Result<std::vector<RosterPerson>> roster_people(db::Connection& conn, const DayWindow& w, bool day_over,
                                                std::optional<std::int64_t> team_account);
Result<std::map<std::int64_t, LeaveEntry>> roster_leave(db::Connection& conn, const std::string& date);
Result<std::set<std::int64_t>> department_members(db::Connection& conn, const std::string& department);
// Scheduled people of D-1..D+1 and the members of a group on those dates; the
// group sets are kept in the context per date.
Result<std::set<std::int64_t>> evaluation_set(db::Connection& conn, attendance_workbench::EvalContext& ctx,
                                              const DayWindow& w);
Result<std::map<std::int64_t, std::vector<RosterPunch>>> roster_punches(db::Connection& conn, const DayWindow& w);
Result<std::map<std::int64_t, std::int64_t>> roster_pending_corrections(db::Connection& conn, const std::string& date);
Result<std::map<std::int64_t, OvertimeEntry>> roster_overtime(db::Connection& conn, const std::string& date);

}  // namespace veko::attendance_roster
