/*
 * Decides which time-driven duties run and carries them out. A pass takes one snapshot of local
 * time, reads the clock-sync plan on a short-lived connection, then runs backup, digest and clock
 * syncs against that snapshot. The slot and digest helpers work purely on their arguments, so they
 * need neither clock nor database. SchedulerState links the passes: it marks the first one and
 * keeps the start-up decision made there.
 */
#include "event/scheduler.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "backup/daily_backup.h"
#include "clock/clock.h"
#include "clock/datetime.h"
#include "db/open.h"
#include "event/scheduler_digest.h"

namespace veko::event {
namespace {

// With passes about 30 seconds apart, one slot is due in up to about twenty of them. Nothing here
// remembers a slot that already ran, so each such pass calls run_clock_sync again with the same
// slot and date.
constexpr std::uint32_t kSlotWindowSeconds = 10 * 60;
constexpr std::uint32_t kDigestFrom = 9 * 3600;
constexpr std::size_t kDigestListedRows = 30;

// The array order is the order of the counts in the digest's first line.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDigestKinds{{
    {"missing", "缺卡"},
    {"absent", "曠職"},
    {"late_early", "遲到早退"},
    {"unscheduled", "有打卡無排班"},
    {"pending", "待覆核"},
    {"late_punch", "月結後新打卡"},
}};

// "%H:%M" as strptime reads it: one or two digits each, hour below 24, minute below 60.
std::optional<std::uint32_t> parse_hhmm_seconds(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<unsigned> {
    // Together with the end check below this admits one or two digits and nothing else: "", "123"
    // and "1x" fail, and so does "+9", since from_chars takes no plus sign.
    if (part.empty() || part.size() > 2) return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return v;
  };
  auto h = number(text.substr(0, colon));
  // Everything after the first colon is the minute, so "12:30:00" fails on the length of "30:00".
  auto m = number(text.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 3600 + *m * 60;
}

}  // namespace

bool clock_year_trusted(int year) {
  return year > 2025;
}

bool clock_slot_due(std::string_view slot, std::string_view now_hhmm,
                    std::uint32_t now_second_of_day) {
  auto at = parse_hhmm_seconds(slot);
  // The subtraction below is unsigned, so a slot still ahead must be turned away first or the
  // difference would wrap. A slot of "23:55" also lapses at midnight, when the second of the day
  // starts again at 0.
  if (!at || slot > now_hhmm || now_second_of_day < *at) return false;
  // For "08:30" (30600) the slot is due at 08:39:59, 599 seconds later, and no longer at 08:40:00,
  // when the difference is 600.
  return now_second_of_day - *at < kSlotWindowSeconds;
}

std::vector<std::string> due_clock_slots(const ClockSyncSettings& plan, std::string_view now_hhmm,
                                         std::uint32_t now_second_of_day) {
  std::vector<std::string> due;
  if (!plan.enabled) return due;
  for (const auto& t : plan.times)
    if (clock_slot_due(t, now_hhmm, now_second_of_day)) due.push_back(t);
  return due;
}

bool digest_time_reached(std::uint32_t second_of_day) {
  return second_of_day >= kDigestFrom;
}

std::optional<std::string> digest_body(const std::vector<DigestRow>& rows) {
  std::vector<const DigestRow*> open;
  for (const auto& r : rows)
    if (r.open) open.push_back(&r);
  if (open.empty()) return std::nullopt;

  std::vector<std::string> counts;
  for (const auto& [key, label] : kDigestKinds) {
    std::size_t n = 0;
    for (const DigestRow* r : open) n += r->kind == key;
    if (n > 0) counts.push_back(fmt::format("{} {}", label, n));
  }
  std::vector<std::string> lines;
  // The total covers all open rows, while a kind absent from kDigestKinds gets no count of its
  // own, so the total can exceed the sum of the counts.
  lines.push_back(fmt::format("共 {} 筆：{}", open.size(), fmt::join(counts, "、")));
  for (std::size_t i = 0; i < open.size() && i < kDigestListedRows; ++i) {
    const DigestRow& r = *open[i];
    lines.push_back(fmt::format("・{}（#{}）{}：{}", r.name, r.user_no, r.kind_label, r.reason));
  }
  // With 35 open rows, 30 are listed and this line reports the other 5.
  if (open.size() > kDigestListedRows)
    lines.push_back(
        fmt::format("……另有 {} 筆，請到「考勤 → 月度核對」查看", open.size() - kDigestListedRows));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string digest_title(std::string_view yesterday) {
  return fmt::format("{} 考勤異常摘要", yesterday);
}

namespace {

constexpr auto kPassInterval = std::chrono::seconds(30);

// All fields come from a single clock reading, so date and time cannot fall on different sides of
// midnight.
struct LocalNow {
  NaiveDateTime local;
  std::int64_t unix_seconds = 0;
  std::string date_text;  // %Y-%m-%d
  std::string hhmm;       // %H:%M
  std::string hhmmss;     // %H:%M:%S
};

std::optional<LocalNow> local_now_parts() {
  auto now = now_utc();
  if (!now) return std::nullopt;
  LocalNow n;
  n.local = to_local(*now);
  n.unix_seconds = unix_seconds_of(now->utc);
  const NaiveDate& d = n.local.date;
  const TimeOfDay& t = n.local.time;
  n.date_text = fmt::format("{:04}-{:02}-{:02}", d.year(), d.month(), d.day());
  n.hhmm = fmt::format("{:02}:{:02}", t.hour(), t.minute());
  n.hhmmss = fmt::format("{:02}:{:02}:{:02}", t.hour(), t.minute(), t.second());
  return n;
}

// No start-up sync within two minutes of an update that finished or began applying.
bool startup_sync_allowed(db::Connection& conn, std::int64_t now_seconds) {
  auto recent = conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM update_runs WHERE (state='success' AND finished_at>=?1) OR "
      "(state='applying' AND "
      "started_at>=?1))",
      std::max<std::int64_t>(now_seconds - 120, 0));
  // A failed query gives false too, which withholds the start-up sync.
  return recent && !*recent;
}

// The settings a pass needs, read on a connection that is closed before the duties run.
std::optional<ClockSyncSettings> read_pass_inputs(const std::string& db_path, SchedulerState& state,
                                                  const LocalNow& now) {
  auto conn = db::open_database(db_path);
  if (!conn) return std::nullopt;
  if (state.first_pass) {
    if (auto dir = backup::secondary_backup_dir(*conn); !dir)
      fmt::print(stderr, "無法決定第二份備份位置：{}\n", dir.error().message);
  }
  // Settings that cannot be loaded fall back to the default times instead of ending the pass.
  ClockSyncSettings plan = load_clock_sync_settings(*conn).value_or(default_clock_sync_times());
  if (state.first_pass) state.startup_allowed = startup_sync_allowed(*conn, now.unix_seconds);
  return plan;
}

}  // namespace

void run_scheduler_pass(const std::string& db_path, SchedulerState& state) {
  auto now = local_now_parts();
  if (!now) return;
  auto plan = read_pass_inputs(db_path, state, *now);
  // Both early returns leave first_pass set, so the start-up work moves to the next pass that gets
  // this far.
  if (!plan) return;
  (void)backup::run_daily_backup(db_path, now->local);
  run_daily_digest(db_path, now->local);

  // The gate holds back clock syncs only; backup and digest have already run without it.
  const bool gate = host_time_plausible();
  if (state.first_pass && plan->enabled && plan->startup && gate && state.startup_allowed)
    run_clock_sync(db_path, fmt::format("startup {}", now->hhmmss), now->date_text, true);
  if (gate)
    for (const auto& slot : due_clock_slots(*plan, now->hhmm, now->local.time.secs))
      run_clock_sync(db_path, slot, now->date_text, false);
  // Cleared even if the start-up sync was withheld, so that sync is not tried again later.
  state.first_pass = false;
}

void run_scheduler(std::string db_path) {
  pthread_setname_np(pthread_self(), "scheduler");
  SchedulerState state;
  while (true) {
    run_scheduler_pass(db_path, state);
    // The sleep starts when the pass ends, so a long pass pushes the next one back.
    clock().sleep_for(kPassInterval);
  }
}

}  // namespace veko::event
