// A December payroll for 6,000 persons (31 daily rows each, monthly items,
// recurring items, 11 approved earlier months) computed, calculated and approved,
// against one plain SQL query summing the same profiles, items and close rows.
// Prints both times, their ratio, how long calculate and approve hold the write
// lock, and the peak resident memory.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "clock/clock.h"
#include "db/open.h"
#include "payroll/lifecycle.h"
#include "payroll/snapshot.h"
#include "support/fake_clock.h"
#include "support/payroll/month.h"
#include "support/temp_dir.h"

namespace {

using namespace veko;
using nlohmann::json;
// Persons are numbered 1 to kPersons in both the set-up loop and close_for, so the two must share
// this bound. Unsigned, because the summary prints kPersons * 31 with %u.
constexpr std::uint32_t kPersons = 6000;

// Reads the standard steady clock, which the FakeClock installed in main cannot touch, so the
// timings stay real.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the exit code instead of calling exit, so that "return die(...)" in main still runs the
// destructors of the locals.
int die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Builds the rows person by person, then day by day. The caller passes the length of the month;
// nothing here checks it. December gives 6,000 x 31 = 186,000 rows.
json close_for(const std::string& month, int days) {
  json rows = json::array();
  for (std::uint32_t u = 1; u <= kPersons; ++u)
    for (int d = 1; d <= days; ++d) {
      // Overtime falls on days 5, 10, 15, 20, 25 and 30, so both months get six such days per
      // person.
      json extra{{"overtime_approved_minutes", d % 5 == 0 ? 90 : 0}};
      // Rest days are 6, 13, 20 and 27. Day 20 is also an overtime day, so each person has one
      // rest day with 90 approved minutes.
      if (d % 7 == 6) extra["day_kind"] = "rest";
      rows.push_back(test::day_row(u, fmt::format("{}-{:02}", month, d), extra));
    }
  return json{{"daily_rows", std::move(rows)}};
}

}  // namespace

int main() {
  test::FakeClock fake;
  ScopedClock scoped(fake);
  test::TempDir dir;
  auto conn = db::open_database(dir.file("veko.db"));
  if (!conn) return die(conn.error().message);
  {
    // One transaction covers the whole set-up, so the many thousand inserts do not each pay for a
    // commit.
    auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
    if (!tx) return die(tx.error().message);
    test::PayrollMonth m(*conn);
    m.official_tables();
    for (std::uint32_t u = 1; u <= kPersons; ++u) {
      // Fifty different salaries from 30000 to 34900: person 1 gets 30100, person 49 gets 34900
      // and person 50 is back at 30000.
      const std::int64_t base = 30000 + 100 * (u % 50);
      m.staff({.name = fmt::format("員工{}", u), .base = base, .insured = 36300});
      m.recurring(u, "meal", "伙食津貼", 2400, true, "2025-01");
      for (const char* month : {"2025-11", "2025-12"}) {
        m.item(u, month, {.kind = "earning", .label = "績效", .amount = 1000 + u % 7});
        m.item(u, month, {.kind = "bonus", .label = "獎金", .amount = 20000, .payment_date = std::string(month) + "-20",
                          .nhi_company_salary = true, .nhi_employee_bonus = true});
      }
    }
    m.close("2025-11", close_for("2025-11", 30));
    m.close("2025-12", close_for("2025-12", 31));
    // The commit has to come before the block ends, and the block has to end before calculate and
    // approve need the write lock on this connection.
    if (auto done = tx->commit(); !done) return die(done.error().message);
  }
  // Eleven approved months of the year, each a full run of all persons.
  auto november = payroll::compute_payroll_snapshot(*conn, "2025-11");
  if (!november) return die(november.error().message);
  // The November text serves for all eleven months, because only November and December have items
  // and a close here.
  const std::string text = payroll::snapshot_text(*november);
  // Drops the large document early, so it does not add to the memory peak of the later steps.
  november = json();
  {
    test::PayrollMonth m(*conn);
    for (int month = 1; month <= 11; ++month) m.approved_run(fmt::format("2025-{:02}", month), text);
  }

  auto start = std::chrono::steady_clock::now();
  // The sum mixes money and minutes and is never printed. It only makes SQLite read the same rows
  // and unpack the 186,000 December day rows from JSON.
  auto baseline = conn->query_value<std::int64_t>(
      "SELECT (SELECT SUM(base_salary) FROM live_payroll_profiles)+(SELECT SUM(amount) FROM live_payroll_items WHERE "
      "month='2025-12')+(SELECT SUM(amount) FROM payroll_recurring_items)+(SELECT "
      "SUM(json_extract(d.value,'$.actual_worked_minutes')) FROM attendance_period_closes c,"
      "json_each(c.snapshot_json,'$.daily_rows') d WHERE c.month='2025-12')");
  const double sql_seconds = seconds_since(start);
  if (!baseline) return die(baseline.error().message);

  start = std::chrono::steady_clock::now();
  auto snapshot = payroll::compute_payroll_snapshot(*conn, "2025-12");
  const double compute_seconds = seconds_since(start);
  if (!snapshot) return die(snapshot.error().message);
  // The count is taken now because the next statement releases the snapshot.
  const auto people = (*snapshot)["people"].size();
  snapshot = json();

  // The whole call is timed, so the printed lock time includes everything the call does.
  start = std::chrono::steady_clock::now();
  auto run = payroll::calculate_payroll_run(*conn, "2025-12", 1);
  const double calculate_lock = seconds_since(start);
  if (!run) return die(run.error().message);
  start = std::chrono::steady_clock::now();
  auto approved = payroll::approve_payroll_run(*conn, run->id, 2);
  const double approve_lock = seconds_since(start);
  if (!approved) return die(approved.error().message);

  // The peak covers the whole process so far, set-up included. Linux reports ru_maxrss in KiB,
  // hence the division by 1024 below.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("persons %zu, daily rows %u, earlier approved runs 11\n", people, kPersons * 31);
  std::printf("plain SQL sum: %.3f s; compute_payroll_snapshot: %.3f s; ratio %.1f\n", sql_seconds, compute_seconds,
              compute_seconds / sql_seconds);
  std::printf("write lock held: calculate %.3f s, approve %.3f s (busy timeout 10 s)\n", calculate_lock, approve_lock);
  std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
