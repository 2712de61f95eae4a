// Workbench day records, each against a baseline in the same run, over 6,000
// staff with 4 punches on each of 31 days and one assigned plan:
// (a) evaluate_person_day of every person-day in one month context, against a
//     plain SQL aggregation of the same punches (first, last, count);
// (b) one person's month in a one-person context, against the same aggregation
//     for that person;
// (c) 1,000 person-days each with a fresh context, against the same person-days
//     in the filled month context.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <random>

#include "attendance_workbench/day_eval.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

// Together with four punches a day these sizes give 186,000 person-days and 744,000 punch rows.
constexpr int kPeople = 6000;
constexpr int kDays = 31;

// Ends the whole process with status 1, so callers can go on without an error path of their own.
void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench workbench_day: {} failed\n", what);
  std::exit(1);
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// All rows go in under one transaction; with a commit for each insert, the setup would take far
// longer than the measurements.
void fill(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  fail_if(!tx, "begin");
  // The segment bounds are on the same scale as the punch minutes below, which are written as
  // HH:MM: 540 is 09:00, 720 is 12:00, 780 is 13:00 and 1080 is 18:00.
  const std::string day = R"({"day_type":"work","shifts":[{"name":"日班","segments":[{"start":540,"end":720},)"
                          R"({"start":780,"end":1080}],"window":60}],"note":""})";
  std::string days;
  // Joins seven copies of the same day into the body of a JSON array; the comma goes before every
  // copy but the first.
  for (int i = 0; i < 7; ++i) days += (i ? "," : "") + day;
  fail_if(!conn.execute("INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) VALUES(1,'plan','P',?1,1)",
                        R"({"name":"P","mode":"fixed","days":[)" + days + R"(],"cycle_start":"","holiday_policy":"follow"})"),
          "plan");
  // Must be read before the next insert, because each of the user and identity rows below changes
  // the connection's last row id.
  const std::int64_t plan = conn.last_insert_rowid();
  // The fixed seed gives the same punches in every run, which keeps results comparable.
  std::mt19937 rng(11);
  for (int i = 1; i <= kPeople; ++i) {
    fail_if(!conn.execute("INSERT INTO users(user_no,name) VALUES(?1,?2)", i, fmt::format("員工{}", i)), "user");
    fail_if(!conn.execute("INSERT INTO person_identity(id,user_no) VALUES(?1,?1)", i), "identity");
    fail_if(!conn.execute("INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,created_by) "
                          "VALUES(?1,?2,'2025-01-01',0)",
                          i, plan),
            "assignment");
    for (int d = 1; d <= kDays; ++d) {
      const std::string date = fmt::format("2025-03-{:02}", d);
      // One shift of 0 to 19 minutes applies to all four punches of the day, so they stay distinct
      // and in order. A jitter of 5 gives 08:50, 12:05, 13:05 and 18:05.
      const int jitter = static_cast<int>(rng() % 20);
      for (int minute : {525 + jitter, 720 + jitter, 780 + jitter, 1080 + jitter})
        fail_if(!conn.execute("INSERT INTO punches(user_no,date,time,source) VALUES(?1,?2,?3,'device')", i, date,
                              fmt::format("{:02}:{:02}", minute / 60, minute % 60)),
                "punch");
    }
  }
  fail_if(!tx->commit(), "commit");
}

// Takes one number out of the evaluated day, so that the result is really used. An error and an
// empty result both end the run, since a day that was not evaluated would make the timing look too
// good.
std::int64_t checksum(attendance_workbench::EvalContext& ctx, std::uint32_t u, const std::string& d) {
  auto r = attendance_workbench::evaluate_person_day(ctx, u, d);
  fail_if(!r || !*r, "evaluate_person_day");
  return (**r)["observed_minutes"].get<std::int64_t>();
}

// The time covers preparing the statement as well as reading each group. `rows` is added to and
// never reset, so one variable can collect over several calls.
double aggregate(db::Connection& conn, std::optional<std::uint32_t> user_no, std::int64_t& rows) {
  return seconds_of([&] {
    auto st = conn.prepare("SELECT user_no,date,MIN(time),MAX(time),COUNT(*) FROM punches WHERE date BETWEEN "
                           "'2025-03-01' AND '2025-03-31' AND (?1 IS NULL OR user_no=?1) GROUP BY user_no,date");
    fail_if(!st, "prepare");
    // Binding null makes `?1 IS NULL` true and lets all persons through; a number restricts the
    // same statement to that person.
    if (user_no)
      st->bind(1, static_cast<std::int64_t>(*user_no));
    else
      st->bind(1, nullptr);
    fail_if(!st->each_row([&](db::Statement& r) { rows += r.int64(4) + static_cast<std::int64_t>(r.text(2).size()); }),
            "aggregate");
  });
}

}  // namespace

int main() {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("bench.sqlite"));
  fail_if(!conn, "open");
  fill(*conn);
  std::vector<std::string> dates;
  for (int d = 1; d <= kDays; ++d) dates.push_back(fmt::format("2025-03-{:02}", d));
  // Dereferenced without a check because both texts are fixed, valid dates.
  const NaiveDate first = *parse_ymd("2025-03-01"), last = *parse_ymd("2025-03-31");

  std::int64_t sum = 0, rows = 0;
  const double month = seconds_of([&] {
    // The context is created inside the timed block, so its setup cost counts towards the month.
    auto ctx = attendance_workbench::new_eval_context(*conn, first, last);
    for (std::uint32_t u = 1; u <= kPeople; ++u)
      for (const auto& d : dates) sum += checksum(ctx, u, d);
  });
  const double all_sql = aggregate(*conn, std::nullopt, rows);
  fmt::print("(a) month context, {} person-days: evaluate_person_day {:>9.2f} s\n", kPeople * kDays, month);
  fmt::print("    plain SQL first/last/count per person-day             {:>9.3f} s\n", all_sql);
  fmt::print("    ratio evaluation / aggregation                        {:>9.1f}x\n", month / all_sql);

  const double one = seconds_of([&] {
    // The fourth argument narrows the context to one person, so the loop must evaluate that same
    // number, as must the aggregation it is compared with.
    auto ctx = attendance_workbench::new_eval_context(*conn, first, last, 4242u);
    for (const auto& d : dates) sum += checksum(ctx, 4242, d);
  });
  const double one_sql = aggregate(*conn, 4242u, rows);
  fmt::print("(b) one person's month (31 days)                          {:>9.3f} ms\n", one * 1e3);
  fmt::print("    plain SQL for the same person                         {:>9.3f} ms\n", one_sql * 1e3);
  fmt::print("    ratio evaluation / aggregation                        {:>9.1f}x\n", one / one_sql);

  std::vector<std::pair<std::uint32_t, std::string>> sample;
  std::mt19937 rng(3);
  // Persons are drawn from 1 to 6000 and dates from the 31 days, with repeats possible. The list
  // is built once, so both timings below walk the same person-days in the same order.
  for (int i = 0; i < 1000; ++i) sample.emplace_back(1 + rng() % kPeople, dates[rng() % kDays]);
  const double fresh = seconds_of([&] {
    for (const auto& [u, d] : sample) {
      // Each context spans a single day and a single person, the narrowest range that still covers
      // the evaluation.
      auto ctx = attendance_workbench::new_eval_context(*conn, *parse_ymd(d), *parse_ymd(d), u);
      sum += checksum(ctx, u, d);
    }
  });
  // Evaluating person 1's month before the clock starts keeps the creation of the context, and
  // whatever it loads on first use, out of `warm_s`.
  auto warm = attendance_workbench::new_eval_context(*conn, first, last);
  for (const auto& d : dates) sum += checksum(warm, 1, d);
  const double warm_s = seconds_of([&] {
    for (const auto& [u, d] : sample) sum += checksum(warm, u, d);
  });
  fmt::print("(c) 1,000 person-days, each with a fresh context          {:>9.3f} s\n", fresh);
  fmt::print("    the same in a filled month context                    {:>9.3f} s\n", warm_s);
  fmt::print("    ratio fresh / filled                                  {:>9.1f}x\n", fresh / warm_s);
  // Printing the sum makes every evaluation count towards visible output, so none of them can be
  // dropped as unused work.
  fmt::print("    (checksum {} over {} aggregated rows)\n", sum, rows);
  return 0;
}
