// What closing a 31-day month costs: build and seal for 1,000 and 3,000 staff
// against only reading and parsing the same day rows in the same run (the ratio
// is the close's own work: leave summary, row adjustment, snapshot text, digest,
// the input digest and the seal), with the peak memory and the time the seal
// holds the write lock as a share of the 10 s busy timeout of other writers.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "attendance_close/month_close.h"
#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using veko::attendance_close::CloseDayRow;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// On Linux ru_maxrss is the highest resident size so far, in KiB, and it does not fall when memory
// is freed. A difference of two readings therefore shows only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One workbench-style day row as the daily view gives it.
std::string day_row(int user_no, int person_id, int day) {
  // Values vary by remainder so that the close meets different cases: every tenth person has a
  // null person_id, days 7, 14, 21 and 28 are unpunched with 480 absent minutes, and half a unit
  // of leave falls on day user_no % 31. For user 33 that is day 2, the same date seed gives the
  // leave request.
  nlohmann::json row = {{"user_no", user_no},
                        {"person_id", user_no % 10 == 0 ? nlohmann::json(nullptr) : nlohmann::json(person_id)},
                        {"date", fmt::format("2027-03-{:02}", day)},
                        {"engine", "workbench_v1"},
                        {"status", day % 7 == 0 ? "未打卡" : "正常"},
                        {"shift", {{"name", "日班"}, {"start", "09:00"}, {"end", "18:00"}, {"segments", {"09:00-18:00"}}}},
                        {"scheduled_minutes", 480},
                        {"expected_minutes", 480},
                        {"observed_minutes", 470 + user_no % 20},
                        {"late_minutes", user_no % 5},
                        {"early_minutes", 0},
                        {"absent_minutes", day % 7 == 0 ? 480 : 0},
                        {"first", "08:58"},
                        {"last", "18:03"},
                        {"day_type", "workday"},
                        {"leave_pending_units", 0},
                        {"leave_approved_units", user_no % 31 == day ? 0.5 : 0}};
  return row.dump();
}

// Fills a new database in one transaction, with people, leave and stored day rows. The leave dates
// here and in day_row follow the same remainder and have to be changed together.
bool seed(veko::db::Connection& conn, int staff) {
  auto tx = veko::db::Transaction::begin(conn, veko::db::TxMode::Immediate);
  if (!tx) return false;
  // A table of the bench's own; the index lets read_rows fetch one date without scanning the whole
  // month.
  if (!conn.exec_script("CREATE TABLE bench_day_rows(date TEXT NOT NULL, body TEXT NOT NULL);"
                        "CREATE INDEX bench_day_rows_date ON bench_day_rows(date);"))
    return false;
  for (int u = 1; u <= staff; ++u) {
    if (!conn.execute("INSERT INTO users(user_no,name) VALUES(?1,?2)", u, fmt::format("員工{}", u))) return false;
    // Inserts an identity only where the person has no unretired one, so it does not matter
    // whether one already exists.
    if (!conn.execute("INSERT INTO person_identity(user_no) SELECT ?1 WHERE NOT EXISTS(SELECT 1 FROM person_identity "
                      "WHERE user_no=?1 AND retired_at IS NULL)",
                      u))
      return false;
    // Multiples of 31 would give day 00, so those people get no leave. The request takes the user
    // number as its id, which the leave day below refers to.
    if (u % 31 != 0 &&
        !conn.execute("INSERT INTO attendance_leave_requests(id,user_no,leave_type,start_date,end_date,status,reason,"
                      "requested_by) VALUES(?1,?1,'annual',?2,?2,'approved','',1)",
                      u, fmt::format("2027-03-{:02}", u % 31)))
      return false;
    // Half a unit on the request's single day, matching leave_approved_units in day_row.
    if (u % 31 != 0 && !conn.execute("INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) "
                                     "VALUES(?1,?1,'annual',?2,0.5)",
                                     u, fmt::format("2027-03-{:02}", u % 31)))
      return false;
    for (int d = 1; d <= 31; ++d)
      if (!conn.execute("INSERT INTO bench_day_rows(date,body) VALUES(?1,?2)", fmt::format("2027-03-{:02}", d),
                        day_row(u, u, d)))
        return false;
  }
  return bool(tx->commit());
}

// Serves both as the baseline and as the row source handed to build_month_close, so both read and
// parse in the same way. Rows come in insertion order, which within a date is by user number; a
// date without rows gives an empty vector.
veko::Result<std::vector<CloseDayRow>> read_rows(veko::db::Connection& conn, std::string_view date) {
  VEKO_TRY_ASSIGN(auto st, conn.prepare("SELECT body FROM bench_day_rows WHERE date=?1 ORDER BY rowid"));
  st.bind_all(date);
  std::vector<CloseDayRow> out;
  VEKO_TRY(st.each_row([&](veko::db::Statement& r) { out.push_back({nlohmann::json::parse(r.text(0)), {}}); }));
  return out;
}

// Each staff size gets its own temporary database, so the second run does not carry the first
// one's rows.
int run(int staff) {
  veko::test::TempDir dir;
  auto conn = veko::db::open_database(dir.file("close.sqlite"));
  if (!conn || !seed(*conn, staff)) {
    fmt::print(stderr, "seed failed\n");
    return 1;
  }
  auto t0 = Clock::now();
  std::size_t rows = 0;
  // Only the row count outlives a pass, so one day's rows are held at a time. For 1,000 staff this
  // adds up to 31,000.
  for (int d = 1; d <= 31; ++d) {
    auto day = read_rows(*conn, fmt::format("2027-03-{:02}", d));
    if (!day) return 1;
    rows += day->size();
  }
  const double baseline = ms_since(t0);
  // Taken after the baseline, so the growth reported later is what the close needs beyond plain
  // reading.
  const long rss_before = peak_rss_kib();

  t0 = Clock::now();
  veko::attendance_close::MonthCloseBuild built;
  {
    // One deferred transaction gives all reads of the build the same view of the database without
    // taking the write lock. The scope ends it before the seal begins its own on this connection.
    auto read = veko::db::Transaction::begin(*conn, veko::db::TxMode::Deferred);
    auto b = veko::attendance_close::build_month_close(*conn, "2027-03", read_rows);
    if (!b) {
      fmt::print(stderr, "build: {}\n", b.error().message);
      return 1;
    }
    built = std::move(*b);
  }
  const double build_ms = ms_since(t0);
  // Started before the immediate transaction and read after its commit, so seal_ms covers the
  // whole time the write lock is held.
  const auto t1 = Clock::now();
  {
    auto write = veko::db::Transaction::begin(*conn, veko::db::TxMode::Immediate);
    auto id = veko::attendance_close::seal_month_close(*conn, built, 1, std::nullopt);
    if (!id || !write || !write->commit()) {
      fmt::print(stderr, "seal failed\n");
      return 1;
    }
  }
  const double seal_ms = ms_since(t1);
  const long rss_after = peak_rss_kib();
  fmt::print("{} staff, {} day rows: reading the rows {:.0f} ms; close {:.0f} ms (build {:.0f}, seal {:.0f}); "
             "snapshot {:.1f} MiB; peak RSS {:.1f} MiB (+{:.1f} MiB)\n",
             staff, rows, baseline, build_ms + seal_ms, build_ms, seal_ms, built.snapshot.size() / 1048576.0,
             rss_after / 1024.0, (rss_after - rss_before) / 1024.0);
  // Dividing by 100 is the short form of seal_ms / 10,000 ms * 100 percent; a seal of 250 ms is
  // 2.5%.
  fmt::print("ratio close / reading the rows: {:.2f}; write lock {:.1f}% of the 10 s busy timeout\n",
             (build_ms + seal_ms) / baseline, seal_ms / 100.0);
  return 0;
}

}  // namespace

int main() {
  veko::test::FakeClock fake(1806509100000);  // 2027-04-01 00:05 local
  // Stays in place for both runs; fake is declared first and so is destroyed after it.
  veko::ScopedClock scoped(fake);
  // The smaller size goes first because peak memory never falls: after 3,000 staff, the growth of
  // the 1,000 run would be hidden.
  for (int staff : {1000, 3000})
    if (run(staff) != 0) return 1;
  return 0;
}
