/*
 * Reads the clock-sync plan from the settings and carries out one run over the active controllers.
 * A run claims its slot and date in clock_sync_runs and, when the host time is plausible, groups
 * the nodes by address, starts one thread per address, joins them and writes the totals to the
 * claimed row. Each thread takes its nodes in turn and judges a write by the clock it reads back.
 * The threads share no connection, only a results vector in which each has its own element.
 */
#include "event/clock_sync.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "clock/datetime.h"
#include "core/device_key.h"
#include "db/open.h"
#include "db/settings.h"
#include "event/device_health.h"
#include "event/scheduler.h"
#include "server/registry.h"
#include "server/transport.h"

namespace veko::event {

ClockSyncSettings default_clock_sync_times() {
  return ClockSyncSettings{};
}

ClockSyncSettings clock_sync_settings_from(const std::optional<std::string>& enabled,
                                           const std::optional<std::string>& startup,
                                           const std::optional<std::string>& times) {
  ClockSyncSettings s;
  // A missing row leaves the sync on, while a missing start-up row leaves that option off; a
  // stored value counts as on only when it is exactly "1".
  s.enabled = !enabled || *enabled == "1";
  s.startup = startup && *startup == "1";
  if (times) {
    s.times.clear();
    std::string_view rest = *times;
    // Empty items are dropped: "08:00,,20:00" gives 08:00 and 20:00, and an empty text gives no
    // times at all, not the default 00:00.
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (!item.empty()) s.times.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return s;
}

Result<std::optional<std::string>> read_setting_text(db::Connection& conn, std::string_view key) {
  return db::read_setting(conn, key);
}

Result<ClockSyncSettings> load_clock_sync_settings(db::Connection& conn) {
  VEKO_TRY_ASSIGN(auto enabled, read_setting_text(conn, "clock_sync_enabled"));
  VEKO_TRY_ASSIGN(auto startup, read_setting_text(conn, "clock_sync_startup"));
  VEKO_TRY_ASSIGN(auto times, read_setting_text(conn, "clock_sync_times"));
  return clock_sync_settings_from(enabled, startup, times);
}

namespace {


std::optional<NaiveDateTime> local_now() {
  auto now = now_utc();
  if (!now) return std::nullopt;
  return to_local(*now);
}

std::uint8_t controller_weekday(NaiveDate d) {
  // Shifts the day number by two within 1 to 7: 0 becomes 2, 5 becomes 7 and 6 wraps round to 1.
  return static_cast<std::uint8_t>((weekday_of(d) + 1) % 7 + 1);
}

}  // namespace

bool host_time_plausible() {
  auto local = local_now();
  return local && clock_year_trusted(local->date.year());
}

std::optional<std::int64_t> controller_clock_drift(const protocol::ControllerClock& c) {
  return clock_drift_of(c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Result<void> save_clock_reading(db::Connection& conn, std::string_view key,
                                const protocol::ControllerClock& c) {
  // A reading that is no valid date-time is still stored as text, with no drift.
  return save_device_clock(conn, key, controller_clock_drift(c), server::clock_text(c));
}

ClockWrite write_controller_clock(const std::string& address, std::uint8_t node) {
  // Held until the read-back is done, so no other user of this lock gets between the write and its
  // check. A caller that already holds it uses write_controller_clock_held.
  std::lock_guard lock(server::device_lock(address));
  return write_controller_clock_held(address, node);
}

ClockWrite write_controller_clock_held(const std::string& address, std::uint8_t node) {
  ClockWrite w;
  auto local = local_now();
  if (!local || !clock_year_trusted(local->date.year())) {
    w.refused = std::string(kClockYearLocked);
    return w;
  }
  auto bytes = protocol::controller_clock_bytes(local->date, local->time.secs);
  if (!bytes) {
    w.refused = "主機時間超出卡機可表示範圍（2000～2099）";
    return w;
  }
  w.written = *bytes;
  // Keeps the moment that was sent, so that the read-back is compared with it and not with a later
  // host time.
  NaiveDateTime written{local->date, TimeOfDay{local->time.secs, 0}};
  if (!server::acknowledged(
          server::device_request(address, protocol::build_set_clock_frame(node, *bytes))))
    return w;
  auto back = server::read_clock_checked(address, node);
  // The controller has acknowledged by now, so a failed read gets its own outcome instead of
  // staying NoAck.
  if (!back) {
    w.outcome = server::WriteOutcome::ReadBackFailed;
    return w;
  }
  w.read_back = *back;
  auto when = server::clock_datetime(*back);
  // A read-back that is no date-time gets -1, which is outside the accepted range.
  std::int64_t ahead = when ? seconds_between(*when, written) : -1;
  // The clock may have run on by up to 5 seconds since the write: sent 10:00:00, 10:00:03 is
  // verified, 09:59:59 and 10:00:06 are mismatches. The weekday is a separate field and must match
  // too.
  bool ok = when && back->weekday == bytes->weekday && ahead >= 0 && ahead <= 5;
  w.outcome = ok ? server::WriteOutcome::Verified : server::WriteOutcome::Mismatch;
  return w;
}

std::vector<std::pair<bool, std::string>> sync_device_clock(const std::string& db_path,
                                                            const std::string& address,
                                                            const std::vector<std::uint8_t>& nodes,
                                                            bool check_first) {
  // Needed only to store readings; the clocks are set even when the database does not open.
  auto conn = db::open_database(db_path);
  std::vector<std::pair<bool, std::string>> results;
  for (std::uint8_t node : nodes) {
    const std::string key = device_key(address, node);
    if (check_first) {
      auto reading = server::read_clock_locked(address, node);
      if (!reading) {
        results.emplace_back(
            false, fmt::format("{}：讀取時鐘失敗，未校時（{}）", key, reading.error().message));
        continue;
      }
      auto drift = controller_clock_drift(*reading);
      auto local = local_now();
      // A drift of 45 seconds is left alone and 75 is corrected. A wrong weekday forces a write
      // even when the time is right.
      if (drift && local && reading->weekday == controller_weekday(local->date) && *drift >= -60 &&
          *drift <= 60) {
        if (conn) (void)save_clock_reading(*conn, key, *reading);
        results.emplace_back(true, fmt::format("{}：時間正確，未寫入", key));
        continue;
      }
    }
    ClockWrite w = write_controller_clock(address, node);
    if (w.refused) {
      results.emplace_back(false, fmt::format("{}：{}", key, *w.refused));
      continue;
    }
    // Stored on a mismatch as well, so device_clock shows what the controller really holds.
    if (w.read_back && conn) (void)save_clock_reading(*conn, key, *w.read_back);
    results.emplace_back(w.outcome == server::WriteOutcome::Verified,
                         fmt::format("{}：{}", key, server::write_outcome_label(w.outcome)));
  }
  return results;
}

namespace {
std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }
std::atomic<ClockSyncThreadStarter> thread_starter{start_thread};
}  // namespace

void set_clock_sync_thread_starter(ClockSyncThreadStarter starter) {
  thread_starter.store(starter ? starter : start_thread);
}

void run_clock_sync(const std::string& db_path, const std::string& slot,
                    const std::string& run_date, bool startup) {
  std::int64_t run_id = 0;
  {
    auto conn = db::open_database(db_path);
    if (!conn) return;
    auto inserted = conn->execute(
        "INSERT OR IGNORE INTO clock_sync_runs(slot,run_date) VALUES(?1,?2)", slot, run_date);
    // No inserted row means the slot already ran on that date, so the run ends here without
    // touching a controller.
    if (!inserted || *inserted == 0) return;
    run_id = conn->last_insert_rowid();
  }
  std::int64_t ok = 0, failed = 0;
  std::vector<std::string> detail;
  if (!host_time_plausible()) {
    failed = 1;
    detail.emplace_back(kClockYearLocked);
  } else if (auto conn = db::open_database(db_path); !conn) {
    detail.emplace_back("資料庫無法開啟");
  } else {
    std::map<std::string, std::vector<std::uint8_t>> by_address;
    if (auto devices = server::list_active_devices(*conn))
      for (const auto& [address, node] : *devices) by_address[address].push_back(node);
    // Sized before the first thread starts and never resized, so each thread can write its own
    // element without a lock.
    std::vector<std::vector<std::pair<bool, std::string>>> results(by_address.size());
    std::vector<std::thread> threads;
    std::size_t i = 0;
    for (auto it = by_address.begin(); it != by_address.end(); ++it, ++i) {
      try {
        // The index, address and nodes are copied because the loop moves on while the thread
        // works; the rest is captured by reference and outlives the threads, which are joined
        // below.
        threads.push_back(thread_starter.load()([&, i, address = it->first, nodes = it->second] {
          pthread_setname_np(pthread_self(), "clock-sync");
          // A start-up run reads first and writes only wrong clocks; other runs write every clock.
          results[i] = sync_device_clock(db_path, address, nodes, startup);
        }));
      } catch (const std::system_error& e) {
        // The threads already started finish; the addresses left over are failures.
        for (std::size_t j = i; it != by_address.end(); ++it, ++j)
          for (std::uint8_t node : it->second)
            results[j].emplace_back(false, fmt::format("{}：無法啟動校時執行緒，未校時（{}）",
                                                       device_key(it->first, node), e.what()));
        // The inner loop has moved the shared iterator to the end, so the outer loop must not
        // advance it again.
        break;
      }
    }
    for (auto& t : threads) t.join();
    for (const auto& per_address : results)
      for (const auto& [verified, text] : per_address) {
        if (verified) {
          ++ok;
        } else {
          ++failed;
          // Only failures leave a text in the run's detail; verified nodes are just counted.
          detail.push_back(text);
        }
      }
  }
  if (auto conn = db::open_database(db_path))
    (void)conn->execute("UPDATE clock_sync_runs SET ok=?1,failed=?2,detail=?3 WHERE id=?4", ok,
                        failed, fmt::format("{}", fmt::join(detail, "\n")), run_id);
}

}  // namespace veko::event
