// The workbench's schedule documents: Shift (one shift definition), Plan (one
// schedule plan) and Arrangement (what one day holds), their strict readers and
// compact writers, and the checks of a plan, a day and a schedule date. Also the
// effective-date rule against closed months that every dated workbench or group
// change obeys.
// Stored documents are written with their keys in field order and every field
// present except an absent family_id; payload comparisons rely on that text.
// Thread-safety: pure functions, apart from the two closed-month reads on the
// caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "core/json_strict.h"
#include "db/sqlite.h"

namespace veko::attendance_workbench {

struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Span&) const = default;
};

struct Shift {
  std::string name;
  std::vector<Span> segments;
  std::vector<Span> breaks;
  std::int64_t flex = 0;
  std::int64_t late_grace = 0;
  std::int64_t early_grace = 0;
  std::int64_t window = 120;
  std::int64_t duplicate = 2;
  std::vector<std::string> devices;
  std::string color;
  std::optional<std::int64_t> family_id;
  bool operator==(const Shift&) const = default;
};

struct Arrangement {
  std::string day_type;
  std::vector<Shift> shifts;
  std::string note;
  bool operator==(const Arrangement&) const = default;
};

struct Plan {
  std::string name;
  std::string mode;
  std::vector<Arrangement> days;
  std::string cycle_start;
  std::string holiday_policy = "follow";
  bool operator==(const Plan&) const = default;
};

// Request bodies of the workbench's writing routes.
struct Assignment {
  std::vector<std::uint32_t> user_nos;
  std::int64_t plan_id = 0;  // 0 (or null when read) removes the personal plan
  std::string from;
  std::optional<std::string> to;  // none = open end
  std::int64_t revision = 0;
  std::string reason;
};

struct DayEdit {
  std::uint32_t user_no = 0;
  std::string date;
  std::optional<Arrangement> arrangement;  // none = follow the plan again
};

struct Batch {
  std::int64_t revision = 0;
  std::vector<DayEdit> edits;
  std::string reason;
};

// One person's arrangements over consecutive dates: slot i is first + i days.
// Borrows the slots from its builder.
struct DayWindow {
  NaiveDate first;
  const std::vector<std::optional<Arrangement>>* slots = nullptr;
  // The arrangement of the date (a reference into the slots), or null.
  const Arrangement* day_on(NaiveDate date) const;
};

// Readers: unknown keys (except inside a Span) and repeated keys are refused, an
// integer field takes only a JSON integer of its width. A record may also come
// as an array of its fields in order. No semantic check.
Result<Shift> parse_shift(std::string_view text);
Result<Shift> parse_shift_value(const OrderedJson& value);
Result<Plan> parse_plan(std::string_view text);
Result<Plan> parse_plan_value(const OrderedJson& value);
Result<Arrangement> parse_arrangement(std::string_view text);
Result<Arrangement> parse_arrangement_value(const OrderedJson& value);
Result<Assignment> parse_assignment(std::string_view text);
Result<Assignment> parse_assignment_value(const OrderedJson& value);
Result<Batch> parse_batch(std::string_view text);
Result<Batch> parse_batch_value(const OrderedJson& value);

// The read and checked plan of a stored payload, through a per-thread cache of
// 32 entries (all dropped when a 33rd arrives; payloads over 128 KiB are never
// kept). The caller gets its own copy. Failures are not cached.
Result<Plan> parse_plan_cached(std::string_view payload);
std::size_t plan_cache_entries();  // of this thread

// Working minutes: segments minus the parts of breaks inside them, at least 0.
std::int64_t shift_work_minutes(const Shift& s);
// The working pieces of a shift: its segments with the breaks cut out, in order.
std::vector<Span> shift_work_pieces(const Shift& shift);

OrderedJson shift_json(const Shift& s);
OrderedJson plan_json(const Plan& p);
OrderedJson arrangement_json(const Arrangement& a);
std::string write_shift_json(const Shift& s);
std::string write_plan_json(const Plan& p);
std::string write_arrangement_json(const Arrangement& a);

// The first rule broken, or nothing.
std::optional<std::string> validate_arrangement(const Arrangement& a);
std::optional<std::string> validate_plan(const Plan& p);

// A "YYYY-MM-DD" date of the years 2000 to 2100.
Result<NaiveDate> validate_schedule_date(std::string_view text);

// Minutes after midnight of "HH:MM" or "HH:MM:SS" (seconds dropped).
std::optional<std::int64_t> clock_text_minutes(std::string_view text);

// "mobile_gps" and "mobile_ip".
bool is_mobile_punch_source(std::string_view source);

// The newest closed month and the first day after it.
struct EffectiveFloor {
  std::optional<std::string> closed_through_month;
  std::optional<std::string> min_effective_from;
};
Result<EffectiveFloor> earliest_effective_date(db::Connection& conn);

// The date when it lies after the newest closed month, else the refusal.
Result<NaiveDate> check_effective_after_close(db::Connection& conn, std::string_view date_text);

}  // namespace veko::attendance_workbench
