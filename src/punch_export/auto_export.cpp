/*
 * Runs the automatic punch export: other threads put days into a shared queue, and one worker loop
 * collects them, decides what is due and writes the files. Each cycle takes the queued days, opens
 * the database, reads settings and state, and merges the days of all due triggers into one run.
 * The outcome is stored as JSON in the settings, so days of a failed run are tried again, even
 * after a restart. The queue's mutex guards its day sets and generation; the worker's own sets
 * belong to its thread alone.
 */
#include "punch_export/auto_export.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "clock/datetime_text.h"
#include "core/json_strict.h"
#include "db/open.h"
#include "db/settings.h"
#include "punch_export/folder.h"
#include "punch_export/settings.h"

namespace veko::punch_export {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Upper bound on one wait for work, so the daily and interval triggers are looked at regularly
// even when nobody notifies the queue.
constexpr auto kIdleWait = std::chrono::milliseconds(15000);
constexpr auto kGatherPause = std::chrono::milliseconds(1500);
constexpr std::int64_t kHoldSeconds = 60;

std::optional<NaiveDate> day_of(std::string_view text) {
  auto d = parse_date_with(text, "%Y-%m-%d");
  return d ? std::optional(*d) : std::nullopt;
}

std::optional<NaiveDateTime> local_now() {
  auto now = now_utc();
  if (!now) return std::nullopt;
  return to_local(*now);
}

std::string datetime_text(const NaiveDateTime& dt) {
  return render_to_string(renderable(dt), "%Y-%m-%d %H:%M:%S");
}

// An absent key counts as success and leaves the default in out, so state stored without that key
// still loads. A value of the wrong type gives false.
template <class T>
bool read_member(const OrderedJson& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // A non-negative number held as signed is accepted too; negative numbers and fractions are
    // refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return false;
    out = it->get<std::uint64_t>();
  } else {
    if (!it->is_array()) return false;
    // Filled apart from out, so a bad element halfway through leaves out untouched.
    T list;
    for (const auto& e : *it) {
      if (!e.is_string()) return false;
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  return true;
}

// All or nothing: one member of the wrong type discards the whole state.
std::optional<AutoExportStatus> read_status(std::string_view text) {
  auto j = parse_json_strict(text);
  if (!j || !j->is_object()) return std::nullopt;
  AutoExportStatus s;
  const bool ok = read_member(*j, "status", s.status) && read_member(*j, "last_run_at", s.last_run_at) &&
                  read_member(*j, "last_ok_at", s.last_ok_at) && read_member(*j, "last_trigger", s.last_trigger) &&
                  read_member(*j, "last_files", s.last_files) && read_member(*j, "last_rows", s.last_rows) &&
                  read_member(*j, "detail", s.detail) && read_member(*j, "last_daily_date", s.last_daily_date) &&
                  read_member(*j, "last_interval_at", s.last_interval_at) &&
                  read_member(*j, "pending_days", s.pending_days);
  if (!ok) return std::nullopt;
  if (s.status.empty()) s.status = "idle";
  return s;
}

}  // namespace

// A read error, a missing entry and malformed text all end in a default state, so the caller sees
// no error.
AutoExportStatus load_auto_export_status(db::Connection& conn) {
  auto stored = db::read_setting(conn, kStatusKey);
  if (!stored || !*stored) return {};
  return read_status(**stored).value_or(AutoExportStatus{});
}

std::string auto_export_status_text(const AutoExportStatus& s) {
  ordered_json j = ordered_json::object();
  j["status"] = s.status;
  j["last_run_at"] = s.last_run_at;
  j["last_ok_at"] = s.last_ok_at;
  j["last_trigger"] = s.last_trigger;
  j["last_files"] = s.last_files;
  j["last_rows"] = s.last_rows;
  j["detail"] = s.detail;
  j["last_daily_date"] = s.last_daily_date;
  j["last_interval_at"] = s.last_interval_at;
  j["pending_days"] = s.pending_days;
  // The replace handler swaps invalid UTF-8, as an error message may contain, for a replacement
  // character; the default handler would throw.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<void> save_auto_export_status(db::Connection& conn, const AutoExportStatus& status) {
  if (auto ok = db::write_setting(conn, kStatusKey, auto_export_status_text(status)); !ok)
    return fail(fmt::format("無法儲存自動轉存狀態：{}", ok.error().message));
  return {};
}

std::vector<NaiveDate> parse_pending_days(const std::vector<std::string>& texts) {
  std::vector<NaiveDate> out;
  for (const auto& t : texts)
    if (auto d = day_of(t)) out.push_back(*d);
  return out;
}

// Lists days in ascending order, end included, going back at most look_back days. From the 1st to
// the 10th with look_back 6 the limit is the 4th, giving seven days, 4th to 10th. Without a start,
// or with one not before end, the result is the day before end and end itself.
std::vector<NaiveDate> export_day_span(std::optional<NaiveDate> start, NaiveDate end, int look_back) {
  std::vector<NaiveDate> out;
  if (start && *start < end) {
    NaiveDate from = *start;
    if (auto limit = date_minus_days(end, look_back); limit && *limit > from) from = *limit;
    for (NaiveDate d = from; d <= end; d.days++) out.push_back(d);
    return out;
  }
  if (auto before = date_pred(end)) out.push_back(*before);
  out.push_back(end);
  return out;
}

// Keeps at most 300 UTF-8 characters without cutting one in half. The lead byte gives the step: C3
// starts a two-byte character, as C3 >> 5 is 6. A text ending inside a character can push i past
// the end, hence the min.
std::string status_detail(std::string_view error) {
  std::size_t i = 0, n = 0;
  while (i < error.size() && n < 300) {
    const auto c = static_cast<unsigned char>(error[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++n;
  }
  return std::string(error.substr(0, std::min(i, error.size())));
}

std::vector<std::string> pending_texts(const std::set<NaiveDate>& days) {
  std::vector<std::string> out;
  for (auto d : days) out.push_back(write_date(d));
  // The set is ascending, so this drops the oldest: of 70 days the first 6 go.
  if (out.size() > 64) out.erase(out.begin(), out.end() - 64);
  return out;
}

// Accepts a full timestamp as well, since only the first 10 characters are read; unusable text is
// ignored. The generation stays unchanged on purpose of the hold: new punches do not end the wait
// after a failed run, while add_save_days and wake do.
void AutoExportQueue::add_punch_day(std::string_view date_text) {
  const std::string_view t = trim_blank(date_text);
  if (t.size() < 10) return;
  const auto day = day_of(t.substr(0, 10));
  if (!day) return;
  {
    std::lock_guard lock(mu_);
    punch_days_.insert(*day);
    while (punch_days_.size() > kMaxPunchDays) punch_days_.erase(punch_days_.begin());
  }
  cv_.notify_all();
}

void AutoExportQueue::add_save_days(const std::vector<NaiveDate>& days) {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    save_days_.insert(days.begin(), days.end());
  }
  cv_.notify_all();
}

void AutoExportQueue::wake() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

AutoExportQueue::Taken AutoExportQueue::take(std::uint64_t seen, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // Comparing generations under the lock catches a wake that came before this call, so it is not
  // slept through. The wait has no predicate: waking early merely returns empty sets, which the
  // worker handles like a timeout.
  if (punch_days_.empty() && save_days_.empty() && generation_ == seen) clock().wait_for(cv_, lock, wait);
  Taken t{std::move(punch_days_), std::move(save_days_), generation_};
  // A moved-from set has an unspecified content, so it must be cleared before reuse.
  punch_days_.clear();
  save_days_.clear();
  return t;
}

AutoExportQueue::Taken AutoExportQueue::take_now() {
  std::lock_guard lock(mu_);
  Taken t{std::move(punch_days_), std::move(save_days_), generation_};
  punch_days_.clear();
  save_days_.clear();
  return t;
}

std::size_t AutoExportQueue::punch_day_count() const {
  std::lock_guard lock(mu_);
  return punch_days_.size();
}

AutoExportQueue& auto_export_queue() {
  static AutoExportQueue queue;
  return queue;
}

void queue_punch_export_day(std::string_view date) { auto_export_queue().add_punch_day(date); }
void wake_auto_export() { auto_export_queue().wake(); }

AutoExportWorker::AutoExportWorker(std::string database_path, AutoExportQueue& queue)
    : database_path_(std::move(database_path)), queue_(queue) {}

void AutoExportWorker::take_work() {
  auto absorb = [&](AutoExportQueue::Taken&& t) {
    // A new generation means a save or a wake, which ends the hold so the export is tried at once.
    if (t.generation != generation_) held_since_.reset();
    generation_ = t.generation;
    save_days_.merge(t.save_days);
    const bool had_punches = !t.punch_days.empty();
    punch_days_.merge(t.punch_days);
    return had_punches;
  };
  // The first cycle does not wait, so catching up starts right away.
  auto taken = first_cycle_ ? queue_.take_now() : queue_.take(generation_, kIdleWait);
  if (absorb(std::move(taken))) {
    // A burst of punches lands in one run.
    clock().sleep_for(kGatherPause);
    absorb(queue_.take_now());
  }
}

void AutoExportWorker::run_cycle() {
  take_work();
  auto conn = db::open_database(database_path_);
  // If the database does not open, the days taken stay in the worker's sets for the next cycle.
  if (conn) export_cycle(*conn);
  first_cycle_ = false;
}

void AutoExportWorker::export_cycle(db::Connection& conn) {
  const auto now = local_now();
  if (!now) return;
  auto loaded = load_export_settings(conn);
  // Returning here or above keeps the collected days. The next check clears them instead, because
  // the export is switched off or has no folder.
  if (!loaded) return;
  if (!*loaded || !(*loaded)->auto_export.any_mode() || trim_blank((*loaded)->auto_export.dir).empty()) {
    punch_days_.clear();
    save_days_.clear();
    return;
  }
  const SavedSettings& settings = **loaded;
  const AutoExportSettings& a = settings.auto_export;

  if (held_since_) {
    const std::int64_t since = seconds_between(*now, *held_since_);
    // After a failure, 59 seconds still hold and 60 do not. A negative difference means the clock
    // was set back, which ends the hold rather than prolonging it.
    if (since >= 0 && since < kHoldSeconds) return;
    held_since_.reset();
  }
  if (!a.realtime) punch_days_.clear();

  AutoExportStatus status = load_auto_export_status(conn);
  const auto pending = parse_pending_days(status.pending_days);
  const NaiveDate today = now->date;
  const std::string today_text = write_date(today);
  std::set<NaiveDate> run;
  std::string trigger;
  // Any trigger also brings in the pending days of an earlier failure. The first caller names the
  // run, so the order below is the priority; later ones just add days.
  auto add = [&](const auto& days, std::string_view why) {
    run.insert(days.begin(), days.end());
    run.insert(pending.begin(), pending.end());
    if (trigger.empty()) trigger = why;
  };

  if (!save_days_.empty()) add(save_days_, "save");
  bool daily_ran = false;
  if (a.daily && status.last_daily_date != today_text) {
    const auto at = parse_time_with(a.daily_time, "%H:%M");
    // Due at the first cycle at or after the set time: 18:00 is 64800 seconds into the day. An
    // unreadable time never triggers.
    if (at && now->time.secs >= at->secs) {
      add(export_day_span(day_of(status.last_daily_date), today, 30), "daily");
      daily_ran = true;
    }
  }
  // Covers days missed while the program was not running: first cycle only, last success before
  // today, at most today and the 6 days before. A daily run in this cycle makes it unnecessary.
  if (first_cycle_ && !daily_ran && status.last_ok_at.size() >= 10) {
    if (auto last = day_of(std::string_view(status.last_ok_at).substr(0, 10)); last && *last < today)
      add(export_day_span(*last, today, 6), "catchup");
  }
  bool interval_ran = false;
  if (a.realtime) {
    // Pending days alone are enough here, so a failed run is repeated without a new punch.
    if (!punch_days_.empty() || !pending.empty()) add(punch_days_, "realtime");
  } else if (a.interval) {
    const auto last = parse_datetime_with(status.last_interval_at, "%Y-%m-%d %H:%M:%S");
    const std::int64_t since = last ? seconds_between(*now, *last) : 0;
    // Runs at once when no valid last time exists, the clock went back or days are pending;
    // otherwise 15 minutes means 900 seconds.
    if (!last || since < 0 || since >= std::int64_t{a.interval_minutes} * 60 || !pending.empty()) {
      add(std::vector<NaiveDate>{today}, "interval");
      interval_ran = true;
    }
  }
  if (run.empty()) return;
  if (trigger.empty()) trigger = "realtime";

  const std::vector<NaiveDate> days(run.begin(), run.end());
  auto result = export_days_to_folder(conn, database_path_, settings, days);
  // Cleared after a failure too, because the run's days then move to pending_days.
  punch_days_.clear();
  save_days_.clear();
  const std::string stamp = datetime_text(*now);
  status.last_run_at = stamp;
  status.last_trigger = trigger;
  if (result) {
    status.status = "ok";
    status.last_ok_at = stamp;
    status.last_files = result->files;
    status.last_rows = result->rows;
    status.detail.clear();
    // The run contained the pending days, so a success settles them all.
    status.pending_days.clear();
    // These marks advance on success only; a failed daily run is due again once the hold ends.
    if (daily_ran) status.last_daily_date = today_text;
    if (interval_ran) status.last_interval_at = stamp;
    held_since_.reset();
  } else {
    status.status = "failed";
    status.detail = status_detail(result.error().message);
    status.pending_days = pending_texts(run);
    held_since_ = *now;
  }
  (void)save_auto_export_status(conn, status);
}

// Does not return, so it needs a thread of its own; the wait inside take keeps the loop from
// spinning.
void auto_export_worker(std::string database_path) {
  AutoExportWorker worker(std::move(database_path));
  for (;;) worker.run_cycle();
}

}  // namespace veko::punch_export
