// What the month views and the close cost for N staff × 31 days × 4 punches
// (default 6,000; the first argument scales it): the month matrix, the month
// page, the month exception list and a close, each against a plain SQL
// aggregation of the same punches (first, last, count per person-day) in the
// same run. For the close also its write-lock hold and the longest wait of a
// punch insert on another connection, against the 10 s busy timeout.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "attendance_close/close_request.h"
#include "attendance_exceptions/exceptions.h"
#include "attendance_groups/bootstrap.h"
#include "attendance_roster/month_matrix.h"
#include "attendance_roster/month_page.h"
#include "attendance_workbench/eval_context.h"
#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Staff in the default group (a Monday-to-Friday day shift), four punches a day.
bool seed(veko::db::Connection& conn, int staff) {
  if (!veko::bootstrap_attendance_groups(conn)) return false;
  auto tx = veko::db::Transaction::begin(conn, veko::db::TxMode::Immediate);
  if (!tx) return false;
  for (int u = 1; u <= staff; ++u) {
    if (!conn.execute("INSERT INTO users(user_no,name,employment_start) VALUES(?1,?2,'2020-01-01')", u,
                      fmt::format("員工{:05}", u)) ||
        !conn.execute("INSERT INTO person_identity(user_no) VALUES(?1)", u))
      return false;
    for (int d = 1; d <= 31; ++d) {
      const std::string date = fmt::format("2027-03-{:02}", d);
      for (const char* t : {"08:5", "12:0", "13:0", "18:0"})
        if (!conn.execute("INSERT INTO punches(user_no,date,time,source) VALUES(?1,?2,?3,'card')", u, date,
                          fmt::format("{}{}", t, u % 10)))
          return false;
    }
  }
  return bool(tx->commit());
}

double aggregation_ms(veko::db::Connection& conn) {
  const auto t0 = Clock::now();
  auto st = conn.prepare("SELECT user_no,date,MIN(time),MAX(time),COUNT(*) FROM punches WHERE date BETWEEN "
                         "'2027-03-01' AND '2027-03-31' GROUP BY user_no,date");
  std::size_t n = 0;
  if (!st || !st->each_row([&](veko::db::Statement&) { ++n; })) return -1;
  return ms_since(t0);
}

template <class F>
double timed(const char* what, F&& f) {
  const auto t0 = Clock::now();
  if (auto r = f(); !r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().message);
    std::exit(1);
  }
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int staff = argc > 1 ? std::atoi(argv[1]) : 6000;
  veko::test::FakeClock fake(1806509100000);  // 2027-04-01 00:05 local
  veko::ScopedClock scoped(fake);
  veko::test::TempDir dir;
  const std::string path = dir.file("views.sqlite");
  auto conn = veko::db::open_database(path);
  if (!conn || !seed(*conn, staff)) {
    fmt::print(stderr, "seed failed\n");
    return 1;
  }
  const double base = aggregation_ms(*conn);
  const double matrix = timed("matrix", [&] {
    veko::attendance_workbench::EvalScope scope;
    return veko::attendance_roster::month_matrix(*conn, "2027-03", "", 1);
  });
  const double month = timed("month", [&] { return veko::attendance_roster::month_page(*conn, "2027-03", "", 1, {}); });
  const double exceptions =
      timed("exceptions", [&] { return veko::attendance_exceptions::month_exceptions(*conn, "2027-03"); });

  // A second connection keeps storing punches of April while the close runs.
  std::atomic<bool> stop{false};
  double longest_wait = 0;
  std::thread writer([&] {
    auto other = veko::db::open_database(path);
    if (!other) return;
    for (int i = 0; !stop; ++i) {
      const auto t0 = Clock::now();
      (void)other->execute("INSERT INTO punches(user_no,date,time,source) VALUES(1,'2027-04-01',?1,'card')",
                           fmt::format("{:02}:{:02}", 8 + i / 60 % 10, i % 60));
      longest_wait = std::max(longest_wait, ms_since(t0));
    }
  });
  const double close = timed("close", [&] { return veko::attendance_close::close_month_request(*conn, "2027-03", 1, true); });
  stop = true;
  writer.join();

  fmt::print("{} staff × 31 days × 4 punches; plain aggregation {:.0f} ms\n", staff, base);
  for (auto [name, ms] : {std::pair{"month matrix (page 1)", matrix}, std::pair{"month page", month},
                          std::pair{"month exceptions", exceptions}, std::pair{"close", close}})
    fmt::print("{}: {:.0f} ms, ratio {:.1f}\n", name, ms, ms / base);
  fmt::print("close: longest punch insert wait on another connection {:.0f} ms ({:.1f}% of the 10 s busy timeout)\n",
             longest_wait, longest_wait / 100.0);
  return 0;
}
