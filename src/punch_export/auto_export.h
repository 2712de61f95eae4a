// The automatic punch export: days with new punches and settings saves wait in
// one process-wide queue (a mutex and a condition variable); the one worker takes
// them, runs the folder export in realtime, interval, daily and catch-up modes, and
// records each outcome in app_settings "punch_export_auto_status_v1".
// Thread-safe: the queue may be fed from any thread; the worker runs on its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clock/datetime.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace veko::punch_export {

inline constexpr std::string_view kStatusKey = "punch_export_auto_status_v1";

struct AutoExportStatus {
  std::string status = "idle";
  std::string last_run_at;
  std::string last_ok_at;
  std::string last_trigger;
  std::vector<std::string> last_files;
  std::uint64_t last_rows = 0;
  std::string detail;
  std::string last_daily_date;
  std::string last_interval_at;
  std::vector<std::string> pending_days;
  bool operator==(const AutoExportStatus&) const = default;
};

// Never fails: an absent or unreadable record is the default one.
AutoExportStatus load_auto_export_status(db::Connection& conn);
Result<void> save_auto_export_status(db::Connection& conn, const AutoExportStatus& status);
std::string auto_export_status_text(const AutoExportStatus& status);

// The texts that read as "YYYY-MM-DD", in order.
std::vector<NaiveDate> parse_pending_days(const std::vector<std::string>& texts);
// From max(start, end - look_back) through end when start lies before end;
// otherwise the day before end and end.
std::vector<NaiveDate> export_day_span(std::optional<NaiveDate> start, NaiveDate end, int look_back);
// The first 300 characters.
std::string status_detail(std::string_view error);
// Days as texts, ascending, the latest 64 at most.
std::vector<std::string> pending_texts(const std::set<NaiveDate>& days);

class AutoExportQueue {
 public:
  static constexpr std::size_t kMaxPunchDays = 128;

  // A text whose first ten characters read as "YYYY-MM-DD" (after trimming).
  void add_punch_day(std::string_view date_text);
  // A settings save that changes what is exported: these days again, generation + 1.
  void add_save_days(const std::vector<NaiveDate>& days);
  // Raises the generation and wakes the worker without adding days.
  void wake();

  struct Taken {
    std::set<NaiveDate> punch_days;
    std::set<NaiveDate> save_days;
    std::uint64_t generation = 0;
  };
  // Waits up to `wait` unless work is queued or the generation moved since `seen`.
  Taken take(std::uint64_t seen, std::chrono::milliseconds wait);
  Taken take_now();
  std::size_t punch_day_count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<NaiveDate> punch_days_;
  std::set<NaiveDate> save_days_;
  std::uint64_t generation_ = 0;
};

AutoExportQueue& auto_export_queue();

// Marks a punch day ("YYYY-MM-DD", longer texts accepted) for export; never fails.
void queue_punch_export_day(std::string_view date);
void wake_auto_export();

// The worker's state across cycles; run_cycle is one pass of the loop.
class AutoExportWorker {
 public:
  explicit AutoExportWorker(std::string database_path, AutoExportQueue& queue = auto_export_queue());
  void run_cycle();

 private:
  void take_work();
  void export_cycle(db::Connection& conn);

  std::string database_path_;
  AutoExportQueue& queue_;
  std::set<NaiveDate> punch_days_;
  std::set<NaiveDate> save_days_;
  std::uint64_t generation_ = 0;
  std::optional<NaiveDateTime> held_since_;
  bool first_cycle_ = true;
};

// The export thread body; never returns.
void auto_export_worker(std::string database_path);

}  // namespace veko::punch_export

namespace veko {
using punch_export::auto_export_worker;
using punch_export::queue_punch_export_day;
}  // namespace veko
