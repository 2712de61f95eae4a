// The evaluation context of one request: the date range (and optionally the one
// person) it is about, and single-assignment cells that the evaluation loaders
// fill on first need, so every table is read once for the whole range instead of
// once per person-day. Nothing is refreshed inside a context.
// Thread-safety: a context belongs to one request on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "attendance_groups/resolution.h"
#include "attendance_workbench/day_requests.h"
#include "attendance_workbench/documents.h"
#include "clock/datetime.h"
#include "db/sqlite.h"

#include <nlohmann/json.hpp>

namespace veko::attendance_workbench {

struct EmploymentWindow {
  std::optional<std::string> employment_start, employment_end;
  std::string name;
};

struct CalendarEntry {
  std::string kind;  // "holiday", "workday", "rest" or "shift"
  std::optional<std::int64_t> shift_id;
  std::string name;
};

struct RawPunch {
  std::string date, time, source, direction, source_device;
  // Read once when the row is loaded: the date as a day number and the clock
  // minutes, none when either text is not usable.
  std::optional<std::int32_t> day_number;
  std::optional<std::int64_t> clock_minutes;
};

struct RawCorrection {
  std::int64_t id = 0;
  std::string punch_date, punch_time, punch_kind;
};

struct PlanAssignmentRow {
  std::int64_t person_id = 0;
  std::string starts_on;
  std::optional<std::string> ends_on;
  std::int64_t id = 0;
  std::int64_t plan_id = 0;
};

// The arrangement in force for a person and date: source_revision is the
// published row's id (positive) or minus the plan version id.
struct ResolvedDay {
  Arrangement arrangement;
  std::int64_t source_revision = 0;
  std::string source;
  bool operator==(const ResolvedDay&) const = default;
};

struct PublishedRow {
  std::int64_t id = 0;
  std::string payload;
};

// The sealed day records of one closed month, by (person id, date).
struct SealedMonth {
  std::map<std::pair<std::int64_t, std::string>, nlohmann::json> rows;
};
using SharedSealedMonth = std::shared_ptr<const SealedMonth>;
struct ClosedMonth {
  std::int64_t version = 0;
  SharedSealedMonth rows;
};

struct EvalContext {
  db::Connection* conn = nullptr;  // borrowed; the context never outlives it
  NaiveDate from, to;
  std::string from_text, to_text;
  std::optional<std::uint32_t> single_user_no;
  // The caller reads only the day's summary fields: evaluated records leave out
  // the arrangement, the pairs, the auto-shift candidates and the shift's rules
  // and segments, which are most of the cost of building one.
  bool summary_rows = false;
  // The last date asked of in_context_range and its answer: one evaluation asks
  // about the same date many times.
  mutable std::string range_memo_date;
  mutable bool range_memo = false;

  std::optional<std::unordered_map<std::uint32_t, EmploymentWindow>> employment;
  std::optional<std::unordered_map<std::string, CalendarEntry>> calendar;
  std::optional<std::unordered_map<std::string, std::string>> holidays;
  std::optional<std::unordered_map<std::uint32_t, std::vector<RawPunch>>> punches;
  std::optional<std::map<std::pair<std::uint32_t, std::string>, std::vector<RawCorrection>>> corrections;
  std::optional<std::unordered_map<std::int64_t, std::vector<PlanAssignmentRow>>> plan_assignments;
  attendance_groups::GroupResolutionCache groups;
  // Published rows of from-1..to+1, newest per person and date: all people at
  // once, or per person for a one-person context.
  std::optional<std::unordered_map<std::int64_t, std::map<std::string, PublishedRow>>> published;
  std::set<std::int64_t> published_loaded_for;
  std::unordered_map<std::int64_t, std::optional<std::pair<std::string, std::string>>> versions;  // id: kind, payload
  std::map<std::pair<std::int64_t, std::string>, std::optional<ResolvedDay>> resolved_days;
  std::optional<std::unordered_map<std::uint32_t, std::int64_t>> person_ids;  // user number: active identity
  std::optional<std::string> day_cutoff;
  std::map<std::string, std::optional<ClosedMonth>> closed_months;  // month: none when not closed
  struct Confirmation {
    std::int64_t id = 0, source_revision = 0, shift_index = 0;
  };
  std::optional<std::map<std::pair<std::int64_t, std::string>, std::vector<Confirmation>>> confirmations;
  using PersonDay = std::pair<std::uint32_t, std::string>;
  std::optional<std::map<PersonDay, std::vector<OvertimeRequestRow>>> overtime;
  std::optional<std::map<PersonDay, std::vector<LeaveSlot>>> leave_slots;
  std::optional<std::map<PersonDay, std::int64_t>> pending_corrections;
  std::optional<std::set<PersonDay>> exemptions;
  std::optional<std::set<std::string>> exempt_tags;
  std::optional<std::set<PersonDay>> exempt_tagged;
  std::optional<std::vector<std::string>> offline_devices;
  std::map<std::string, std::set<std::uint32_t>, std::less<>> group_members_on;  // filled by the day roster
  // The record values of arrangements and shifts already written: a month
  // repeats a handful of them for everyone.
  std::vector<std::pair<Arrangement, nlohmann::json>> arrangement_values;
  std::vector<std::pair<Shift, nlohmann::json>> shift_values;
};

// Stores the inputs; reads nothing.
EvalContext new_eval_context(db::Connection& conn, NaiveDate from, NaiveDate to,
                             std::optional<std::uint32_t> single_user_no = std::nullopt);

// The date is a schedule date within from..to.
bool in_context_range(const EvalContext& ctx, std::string_view date);

// The active identity of a user number, from the context's list of all people
// (the first row of a user number wins) or, failing that, by a direct lookup.
Result<std::optional<std::int64_t>> context_person_id(EvalContext& ctx, std::uint32_t user_no);

// The day cutoff, read once per context.
Result<std::string> context_day_cutoff(EvalContext& ctx);

// A cache scope on this thread: while one is open, sealed months parsed by any
// context of the thread are kept (at most 4, one per month) and reused; closing
// the outermost scope empties the list.
void enter_eval_scope();
void leave_eval_scope();
// Opens a scope for its lifetime.
class EvalScope {
 public:
  EvalScope() { enter_eval_scope(); }
  ~EvalScope() { leave_eval_scope(); }
  EvalScope(const EvalScope&) = delete;
  EvalScope& operator=(const EvalScope&) = delete;
};

// The per-thread sealed-month list: the entry of (month, version, digest), or null.
SharedSealedMonth scoped_sealed_month(std::string_view month, std::int64_t version, std::string_view digest);
// Keeps a loaded month when a scope is open: drops the month's other entries and,
// at 4 entries, the oldest.
void keep_scoped_sealed_month(std::string month, std::int64_t version, std::string digest, SharedSealedMonth rows);
std::size_t scoped_sealed_months();  // entries on this thread

// Punch admission by the person's attendance group: corrections and mobile
// punches always count; card punches only when the group allows them, and then
// from any controller or only the group's listed ones.
bool punch_allowed_by_group(const attendance_groups::AttendanceGroup& group, bool from_correction,
                            std::string_view source, std::string_view source_device);

}  // namespace veko::attendance_workbench
