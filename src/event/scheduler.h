// The thirty-second scheduler: one pass every 30 s over the time-driven duties of
// the service (start-up work, daily backup, the daily attendance-exception digest,
// the controller clock syncs at start-up and at the planned times of day). Each
// duty decides for itself whether it is due; "now" comes from clock(), so the
// decisions below are pure functions of the time they are given.
// Thread-safety: one scheduler thread per process; every pass opens its own
// connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/clock_sync.h"

namespace veko::event {

// True when the year is after 2025: no controller clock is written before 2026.
bool clock_year_trusted(int year);

// A planned time "HH:MM" is due when it parses, its text sorts at or before the
// current "HH:MM" text and less than 10 minutes have passed since it.
bool clock_slot_due(std::string_view slot, std::string_view now_hhmm,
                    std::uint32_t now_second_of_day);

// The due times of the plan, in plan order; none when the plan is off.
std::vector<std::string> due_clock_slots(const ClockSyncSettings& plan, std::string_view now_hhmm,
                                         std::uint32_t now_second_of_day);

// The digest is not attempted before 09:00 local time.
bool digest_time_reached(std::uint32_t second_of_day);

// One exception row as the digest reads it.
struct DigestRow {
  bool open = false;
  std::string kind;
  std::string name;
  std::int64_t user_no = 0;
  std::string kind_label;
  std::string reason;
};

// The body text of the digest over the open rows, or nullopt when none is open.
std::optional<std::string> digest_body(const std::vector<DigestRow>& rows);

// The title of yesterday's digest.
std::string digest_title(std::string_view yesterday);

// What one pass keeps for the next.
struct SchedulerState {
  bool first_pass = true;
  bool startup_allowed = false;
};

// One pass over the duties, in their fixed order.
void run_scheduler_pass(const std::string& db_path, SchedulerState& state);

// The scheduler thread body: a pass every 30 seconds. Never returns.
void run_scheduler(std::string db_path);

}  // namespace veko::event
