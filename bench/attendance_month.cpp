// Month evaluation costs, each against a baseline in the same run, over 6,000
// staff with 4 punches on each of 31 days:
// (a) one month context: loading, group resolution and evaluate_segments of
//     every person-day, against a plain SQL aggregation of the same punches
//     (first, last and count per person-day);
// (b) 100 person-days each without a context (direct queries), against the same
//     100 person-days in a month context that is already filled.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <random>

#include "attendance_engine.h"
#include "attendance_eval.h"
#include "attendance_groups/record.h"
#include "attendance_groups/resolution.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

// With 31 days this makes 186,000 person-days and 744,000 punches.
constexpr int kPeople = 6000;
constexpr int kDays = 31;

// The condition is often the work itself, such as a negated execute call; it is evaluated before
// the call, so the insert runs whether or not it fails. A failure ends the process with status 1.
void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench attendance_month: {} failed\n", what);
  std::exit(1);
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes everything in one immediate transaction, which avoids a commit for each of several
// hundred thousand inserts.
void fill(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  fail_if(!tx, "begin");
  // A fixed seed gives the same punches in every run, so results of two runs can be compared.
  std::mt19937 rng(11);
  // Departments 1 to 4 are top ones and 5 to 8 each lie below the one four lower, so group
  // resolution meets a hierarchy.
  for (int d = 1; d <= 8; ++d)
    fail_if(!conn.execute("INSERT INTO hr_departments(id,name,parent_id) VALUES(?1,?2,?3)", d, fmt::format("部門{}", d),
                          d > 4 ? std::optional<std::int64_t>(d - 4) : std::nullopt),
            "department");
  // People are spread by 1 + i % 8, person 8 landing in department 1, which gives 750 in each.
  for (int i = 1; i <= kPeople; ++i) {
    fail_if(!conn.execute("INSERT INTO users(user_no,name) VALUES(?1,?2)", i, fmt::format("員工{}", i)), "user");
    fail_if(!conn.execute("INSERT INTO person_identity(id,user_no) VALUES(?1,?1)", i), "identity");
    fail_if(!conn.execute("INSERT INTO hr_person_assignments(person_id,department_id,effective_from) "
                          "VALUES(?1,?2,'2020-01-01')",
                          i, 1 + i % 8),
            "assignment");
    for (int day = 1; day <= kDays; ++day) {
      const std::string date = fmt::format("2025-03-{:02}", day);
      // One shift of 0 to 19 minutes is used for all four punches of a day, which keeps them in
      // order.
      const int jitter = static_cast<int>(rng() % 20);
      // Minutes since midnight: 08:45, 12:00, 13:00 and 18:00 before the jitter. With a jitter of
      // 16 the first becomes 541, or 09:01, a minute after the shift starts, so some days are late
      // and others are not.
      for (int minute : {525 + jitter, 720 + jitter, 780 + jitter, 1080 + jitter})
        fail_if(!conn.execute("INSERT INTO punches(user_no,date,time,source) VALUES(?1,?2,?3,'device')", i, date,
                              fmt::format("{:02}:{:02}", minute / 60, minute % 60)),
                "punch");
    }
  }
  attendance_groups::GroupList groups(3);
  for (int g = 0; g < 3; ++g) {
    groups[g].id = g + 1;
    groups[g].name = fmt::format("組{}", g + 1);
    groups[g].sort_order = g;
  }
  // Groups 1 and 2 are tied to departments, while group 3 is the default with scope all.
  groups[0].dept_ids = {1};
  groups[1].dept_ids = {2, 3};
  groups[2].is_default = true;
  groups[2].scope_mode = "all";
  // The whole list is stored as one payload, effective before the March dates that are evaluated.
  fail_if(!conn.execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2025-01-01',?1)",
                        attendance_groups::attendance_group_to_json(groups)),
          "history");
  fail_if(!tx->commit(), "commit");
}

attendance::Shift day_shift() {
  attendance::Shift s;
  s.name = "日班";
  // 09:00 to 12:00 and 13:00 to 18:00, that is 180 + 300 = 480 minutes. The punches in fill are
  // placed around these four edges.
  s.segments = {{540, 720}, {780, 1080}};
  s.window = 60;
  return s;
}

// One person-day: punches, group, pairing. Returns a checksum so nothing is optimised away.
std::int64_t evaluate_day(attendance_workbench::EvalContext& ctx, std::uint32_t user_no, const std::string& date,
                          const attendance::Shift& shift) {
  // Punches and group both come through the context passed by reference, so what one call loads is
  // there for the next. Section (b) depends on this when it reuses a filled context.
  auto punches = attendance::load_punches_for_evaluation(ctx, user_no, date);
  fail_if(!punches, "punches");
  auto group = attendance_groups::group_resolution_for_people(ctx.groups, *ctx.conn, user_no, date);
  fail_if(!group, "group");
  attendance::SegmentInputs in;
  in.punches = std::move(*punches);
  // The same fixed value as in the direct path of section (b), so both sides evaluate with equal
  // inputs.
  in.now = 1'000'000;
  const auto r = attendance::evaluate_segments(shift, in);
  // A person may resolve to no group; that adds 0 instead of reading an empty value.
  return r.late_minutes + r.required_minutes + (*group ? (*group)->id : 0);
}

}  // namespace

int main() {
  test::TempDir dir;
  const std::string path = dir.file("bench.sqlite");
  auto conn = db::open_database(path);
  fail_if(!conn, "open");
  fill(*conn);
  const attendance::Shift shift = day_shift();
  std::vector<std::string> dates;
  for (int day = 1; day <= kDays; ++day) dates.push_back(fmt::format("2025-03-{:02}", day));

  std::int64_t sum = 0;
  double loading = 0;
  // Covers creating the context as well as every evaluation. The first person-day is timed
  // separately inside it, so loading is a part of month and not an addition to it; that day is
  // evaluated again in the loop.
  const double month = seconds_of([&] {
    auto ctx = attendance_workbench::new_eval_context(*conn, *parse_ymd("2025-03-01"), *parse_ymd("2025-03-31"));
    loading = seconds_of([&] { sum += evaluate_day(ctx, 1, dates[0], shift); });
    for (std::uint32_t u = 1; u <= kPeople; ++u)
      for (const auto& d : dates) sum += evaluate_day(ctx, u, d, shift);
  });
  std::int64_t rows = 0;
  const double aggregate = seconds_of([&] {
    auto st = conn->prepare("SELECT user_no,date,MIN(time),MAX(time),COUNT(*) FROM punches WHERE date BETWEEN "
                            "'2025-03-01' AND '2025-03-31' GROUP BY user_no,date");
    fail_if(!st, "prepare");
    // Adds the punch count and the length of the first time, 4 + 5 = 9 per person-day here, so
    // that the fetched columns are really read.
    fail_if(!st->each_row([&](db::Statement& r) { rows += r.int64(4) + static_cast<std::int64_t>(r.text(2).size()); }),
            "aggregate");
  });
  fmt::print("(a) month context, {} person-days: load + groups + pairing {:>9.2f} s\n", kPeople * kDays, month);
  fmt::print("    of which the first person-day (filling the cells)   {:>9.2f} s\n", loading);
  fmt::print("    plain SQL first/last/count per person-day            {:>9.2f} s\n", aggregate);
  fmt::print("    ratio context / aggregation                          {:>9.1f}x\n", month / aggregate);

  // Both halves of section (b) use this one sample. The fixed seed keeps it the same between runs,
  // and a pair may occur twice.
  std::vector<std::pair<std::uint32_t, std::string>> sample;
  std::mt19937 rng(3);
  for (int i = 0; i < 100; ++i) sample.emplace_back(1 + rng() % kPeople, dates[rng() % kDays]);
  // The context is created inside the loop, so its cost counts for each of the 100 person-days.
  const double alone = seconds_of([&] {
    for (const auto& [u, d] : sample) {
      // A context of another month: every lookup for this date goes to the database.
      auto ctx = attendance_workbench::new_eval_context(*conn, *parse_ymd("2025-05-01"), *parse_ymd("2025-05-31"));
      auto punches = attendance::load_punches_for_evaluation(ctx, u, d);
      // Resolves the group straight from the connection, unlike evaluate_day, which goes through
      // the context.
      auto group = attendance_groups::attendance_group_for_person(*conn, u, d);
      fail_if(!punches || !group, "direct");
      attendance::SegmentInputs in;
      in.punches = std::move(*punches);
      in.now = 1'000'000;
      sum += attendance::evaluate_segments(shift, in).required_minutes;
    }
  });
  // Created and filled before the clock starts, so the loading cost stays out of in_context.
  auto warm = attendance_workbench::new_eval_context(*conn, *parse_ymd("2025-03-01"), *parse_ymd("2025-03-31"));
  sum += evaluate_day(warm, 1, dates[0], shift);
  const double in_context = seconds_of([&] {
    for (const auto& [u, d] : sample) sum += evaluate_day(warm, u, d, shift);
  });
  // The figure is for all 100 person-days together: 50 ms means 0.5 ms each.
  fmt::print("(b) 100 person-days without a context                   {:>9.3f} ms\n", alone * 1e3);
  fmt::print("    the same in a filled month context                  {:>9.3f} ms\n", in_context * 1e3);
  fmt::print("    ratio without / with context                        {:>9.1f}x\n", alone / in_context);
  // Printing the sum makes every evaluation's result count, so the compiler cannot drop the work
  // being timed.
  fmt::print("    (checksum {} over {} aggregated rows)\n", sum, rows);
  return 0;
}
