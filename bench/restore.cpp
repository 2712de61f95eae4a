// Restore points and the 701 apply at their sizes, each against a baseline run
// in the same process:
// - a restore point of a database of VEKO_BENCH_RESTORE_MB (300) MiB while a
//   writer commits every 50 ms, against the same copy idle (a copy that restarts
//   at every commit would never end; the ratio shows what the writer costs);
// - the 701 apply of VEKO_BENCH_LEGACY_ROWS (1,000,000) events and as many
//   punches in its one transaction, against a plain insert loop of the same rows
//   in one transaction, with the peak memory of the process.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "backup/restore_point.h"
#include "db/open.h"
#include "legacy_migration/plan.h"
#include "process_stats.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

// Exits the process at once, so code after a call may rely on the checked value. The message is
// built before the call even when nothing failed, which is why callers pick an empty text instead
// of reading error() from a good result.
void fail_if(bool bad, const std::string& what) {
  if (!bad) return;
  fmt::print(stderr, "bench restore: {} failed\n", what);
  std::exit(1);
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fallback applies only when the variable is unset. atol turns text with no leading number
// into 0, so an empty value means 0 and not the fallback.
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : fallback;
}

void fill(db::Connection& conn, long megabytes) {
  fail_if(!conn.exec_script("CREATE TABLE bench_fill(b BLOB)"), "fill table");
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  fail_if(!tx, "fill begin");
  // Each row holds 64 KiB, so 16 rows make one MiB: the default 300 gives 4,800 inserts, all in
  // one transaction.
  for (long i = 0; i < megabytes * 16; ++i)
    fail_if(!conn.execute("INSERT INTO bench_fill(b) VALUES(randomblob(65536))"), "fill insert");
  fail_if(!tx->commit(), "fill commit");
}

// A failed restore point ends the process, so a returned time stands for a completed one.
double restore_point_seconds(db::Connection& conn, const char* label) {
  double s = seconds_of([&] {
    auto id = backup::create_restore_point(conn, label, "restore_guard");
    fail_if(!id, fmt::format("restore point: {}", id ? "" : id.error().message));
  });
  return s;
}

void bench_restore_point() {
  const long mb = env_number("VEKO_BENCH_RESTORE_MB", 300);
  test::TempDir dir;
  const std::string path = dir.file("bench.db");
  auto conn = db::open_database(path);
  fail_if(!conn, "open");
  fill(*conn, mb);
  // Measured before the writer thread exists, on the same file and connection as the busy run, so
  // the writer is the main difference between the two.
  const double idle = restore_point_seconds(*conn, "idle");

  // Shared by both threads, hence atomic: the main thread sets stop, the writer counts its
  // successful commits.
  std::atomic<bool> stop{false};
  std::atomic<long> commits{0};
  // The writer opens a connection of its own, so its commits reach the database from outside the
  // connection that makes the restore point.
  std::thread writer([&] {
    auto w = db::open_database(path);
    fail_if(!w, "writer open");
    for (long i = 0; !stop.load(); ++i) {
      // With no open transaction each statement commits by itself. The upsert rewrites one row, so
      // the database doesn't grow during the copy. A failed write isn't counted, and the loop goes
      // on at the next tick.
      if (w->execute("INSERT INTO app_settings(key,value) VALUES('bench_tick',?1) ON CONFLICT(key) DO UPDATE SET "
                     "value=excluded.value",
                     fmt::format("{}", i)))
        ++commits;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const double busy = restore_point_seconds(*conn, "busy");
  // stop has to be set before join(), or the writer would loop forever. Both come after the
  // timing, so waiting out the writer's last sleep isn't charged to the copy.
  stop = true;
  writer.join();
  fmt::print("restore point of {} MiB: idle {:.2f} s, with a writer every 50 ms {:.2f} s ({} commits meanwhile); "
             "ratio {:.2f}\n",
             mb, idle, busy, commits.load(), busy / idle);
}

// Builds the plan in memory, without a folder to read, with as many punches as events.
legacy_migration::ImportPlan legacy_plan(long rows) {
  legacy_migration::ImportPlan plan;
  plan.data.events.reserve(static_cast<std::size_t>(rows));
  plan.punches.reserve(static_cast<std::size_t>(rows));
  for (long i = 0; i < rows; ++i) {
    protocol::EventRecord e;
    // The moduli keep the values within their narrow types: nodes run from 1 to 200 and user
    // addresses from 1 to 60000. card_tag is the row index.
    e.node = static_cast<std::uint8_t>(1 + i % 200);
    e.user_addr = static_cast<std::uint16_t>(1 + i % 60000);
    e.card_tag = static_cast<std::uint32_t>(i);
    e.year = 25;
    // The index is read as a count of seconds, and days stop at 28 so that every month has them.
    // Row 999,999 becomes month 1, day 12, 13:46:39.
    e.month = static_cast<std::uint8_t>(1 + i / 2678400 % 12);
    e.day = static_cast<std::uint8_t>(1 + i / 86400 % 28);
    e.hour = static_cast<std::uint8_t>(i / 3600 % 24);
    e.minute = static_cast<std::uint8_t>(i / 60 % 60);
    e.second = static_cast<std::uint8_t>(i % 60);
    e.port = 1;
    e.func_code = 13;  // refused reads: events only, no punches of their own
    plan.data.events.push_back(e);
    // Here the index counts minutes: row 1500 is user 1501 on 2025-01-02 at 01:00. User, date and
    // time together first repeat after 60,480,000 rows, so at the default size the baseline's OR
    // IGNORE meets no such duplicate.
    plan.punches.push_back({fmt::format("2025-{:02}-{:02}", 1 + i / 28 / 1440 % 12, 1 + i / 1440 % 28),
                            static_cast<std::uint32_t>(1 + i % 60000),
                            fmt::format("{:02}:{:02}", i / 60 % 24, i % 60)});
  }
  plan.data.punch_csv = "date,user_no,time\r\n";
  return plan;
}

void bench_legacy_apply() {
  const long rows = env_number("VEKO_BENCH_LEGACY_ROWS", 1000000);
  // Built once, outside both timings, and read by both sides, so they write the same rows.
  const auto plan = legacy_plan(rows);
  // Each side runs in its own block with a new database, so neither finds the other's rows, and
  // the first connection is gone before the second opens.
  double baseline = 0, apply = 0;
  {
    test::TempDir dir;
    auto conn = db::open_database(dir.file("plain.db"));
    fail_if(!conn, "open plain");
    // Covers begin to commit, including the formatting of each event time, but not opening the
    // database.
    baseline = seconds_of([&] {
      auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
      fail_if(!tx, "plain begin");
      for (const auto& e : plan.data.events)
        fail_if(!conn->execute("INSERT INTO roveva_events(source_device,node,event_time,func_code,user_no,card_tag,port) "
                               "VALUES('701Savelo.msg',?1,?2,?3,?4,?5,?6)",
                               static_cast<std::int64_t>(e.node), protocol::event_time_text(e),
                               static_cast<std::int64_t>(e.func_code), static_cast<std::int64_t>(e.user_addr),
                               static_cast<std::int64_t>(e.card_tag), static_cast<std::int64_t>(e.port)),
                "plain event");
      for (const auto& p : plan.punches)
        fail_if(!conn->execute("INSERT OR IGNORE INTO punches(user_no,date,time,source) VALUES(?1,?2,?3,'701Savelo.dut')",
                               static_cast<std::int64_t>(p.user_no), p.date, p.time),
                "plain punch");
      fail_if(!tx->commit(), "plain commit");
    });
  }
  {
    test::TempDir dir;
    auto conn = db::open_database(dir.file("apply.db"));
    fail_if(!conn, "open apply");
    apply = seconds_of([&] {
      auto summary = legacy_migration::apply_701_folder(*conn, plan, true, 1);
      fail_if(!summary, fmt::format("apply: {}", summary ? "" : summary.error().message));
    });
  }
  // The peak belongs to the whole process, so the plan, the baseline loop and the restore point
  // run before them all count towards it.
  fmt::print("701 apply of {} events and {} punches: {:.2f} s, plain insert loop {:.2f} s; ratio {:.2f}; "
             "peak memory {} MiB\n",
             rows, rows, apply, baseline, apply / baseline, bench::peak_rss_mb());
}

}  // namespace

int main() {
  bench_restore_point();
  bench_legacy_apply();
  return 0;
}
