// Access data costs, each against a baseline in the same run:
// (a) a time-zone "save" preview over a workspace whose 65,535 people hold zones
//     (token, workspace, change summary) against one plain read of those rows;
// (b) a read of 100,000 leave requests through live_attendance_leave_requests
//     (the current-holder filter) against the same read of the bare table.
#include "timezones.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

// Runs f iterations / 10 + 1 extra times first, untimed, then averages the timed calls: 20
// iterations mean 23 calls in all, 10 mean 12. f must therefore be repeatable, and iterations must
// be above zero for the division.
template <class F>
double ns_per_op(int iterations, F&& f) {
  for (int i = 0; i < iterations / 10 + 1; ++i) f();  // warm up
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

// Ends the process on the first failure, so no ratio is printed from a broken run and callers can
// use the checked value straight after.
void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench timezones: {} failed\n", what);
  std::exit(1);
}

void fill_zones_and_people(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
  fail_if(!tx, "begin");
  // Zones 1, 4, 7 and 10 link to the zone after them (1 to 2, 10 to 11) and the rest carry link 0,
  // so the workspace holds both linked and unlinked zones. The first number in days differs per
  // zone, from 401 to 412.
  for (int z = 1; z <= 12; ++z)
    fail_if(!conn.execute("INSERT INTO time_zones(idx,name,link,days) VALUES(?1,?2,?3,?4)", z,
                          fmt::format("時段{}", z), z % 3 == 1 ? z + 1 : 0,
                          fmt::format("{},1080,0,0,0,0,0,0,0,0,0,0,0,0", 400 + z)),
            "zone");
  for (int u = 1; u <= 65535; ++u) {
    fail_if(!conn.execute("INSERT INTO users(user_no,card_tag,name) VALUES(?1,?2,?3)", u,
                          100000 + u, fmt::format("人員{}", u)),
            "user");
    // The remainders keep zone within 0 to 12 and zone2 within 0 to 6, so no one refers to a zone
    // above the twelve created. User 13 gets 0 and 6, user 14 gets 1 and 0.
    fail_if(!conn.execute(
                "INSERT INTO user_roveva(user_no,mode,zone,group_id,zone2) VALUES(?1,1,?2,1,?3)", u,
                u % 13, u % 7),
            "access row");
  }
  fail_if(!tx->commit(), "commit");
}

void bench_save_preview(const std::string& path) {
  auto conn = db::open_database(path);
  fail_if(!conn, "open");
  fill_zones_and_people(*conn);
  // The document fills the first of seven day lists with two spans and leaves the other six empty.
  // The line break falls between two keys, where JSON allows white space.
  nlohmann::json payload = nlohmann::json::parse(
      R"({"op":"save","preview":true,"doc":{"root":1,"name":"早班","holiday_pass":false,"level":0,"end":127,
          "days":[[{"start":480,"end":720,"next":false},{"start":780,"end":1080,"next":false}],[],[],[],[],[],[]]}})");
  payload["token"] = timezones::timezone_workspace_json(*conn).value();
  // Serialised once, outside the timed call, so every run receives the same text and building it
  // costs the preview nothing.
  const std::string text = payload.dump();
  // The result is checked on each call, so an operation that fails early cannot pass as a fast
  // preview.
  const double preview = ns_per_op(20, [&] {
    auto r = timezones::timezone_plan_operation(*conn, text);
    fail_if(!r, "preview");
  });
  // Prepares and reads everything on each call, as the baseline for the preview. It joins users
  // for the name, so both tables are visited for every person.
  const double plain = ns_per_op(20, [&] {
    auto st = conn->prepare(
        "SELECT a.user_no,COALESCE(u.name,''),a.zone,a.zone2 FROM user_roveva a JOIN users u ON "
        "u.user_no=a.user_no "
        "ORDER BY a.user_no");
    fail_if(!st, "prepare");
    // Adding up the zone (column 2) and the name length (column 1) makes each row's values really
    // get read. A zero sum means that no usable rows came back, and fails the run.
    std::int64_t sum = 0;
    fail_if(!st->each_row([&](db::Statement& row) {
      sum += row.int64(2) + static_cast<std::int64_t>(row.text(1).size());
    }),
            "read");
    fail_if(sum == 0, "rows");
  });
  fmt::print("(a) time-zone save preview, 65,535 people {:>12.0f} ns\n", preview);
  fmt::print("    plain read of the 65,535 access rows    {:>12.0f} ns\n", plain);
  fmt::print("    ratio preview / plain read             {:>12.1f}x\n", preview / plain);
}

void bench_live_view(const std::string& path) {
  auto conn = db::open_database(path);
  fail_if(!conn, "open");
  auto tx = db::Transaction::begin(*conn, db::TxMode::Immediate);
  fail_if(!tx, "begin");
  // 5,000 positions; every fifth had an earlier holder who left.
  for (int u = 1; u <= 5000; ++u) {
    // The retired identity goes in before the current one, and its end date lies a day before the
    // other's start. Positions 5, 10 up to 5000 so have two identities, which makes 6,000 rows for
    // 5,000 positions.
    if (u % 5 == 0)
      fail_if(!conn->execute("INSERT INTO person_identity(user_no,retired_at,created_at) "
                             "VALUES(?1,'2026-01-01 00:00:00',"
                             "'2025-01-01 00:00:00')",
                             u),
              "retired identity");
    fail_if(
        !conn->execute(
            "INSERT INTO person_identity(user_no,created_at) VALUES(?1,'2026-01-02 00:00:00')", u),
        "identity");
  }
  // Spreads the requests evenly, 20 for each position. All start in March 2026, after the current
  // holders' identities were created in January.
  for (int i = 0; i < 100000; ++i)
    fail_if(
        !conn->execute(
            "INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,"
            "requested_by) VALUES(?1,'2026-03-01','2026-03-01','annual','事假',1)",
            1 + i % 5000),
        "leave");
  fail_if(!tx->commit(), "commit");
  // Both queries go through the same helper, with the same repeats and the same check against an
  // empty result, so only the SQL differs.
  auto count = [&](const char* sql) {
    return ns_per_op(10, [&] {
      auto n = conn->query_value<std::int64_t>(sql);
      fail_if(!n || *n == 0, "count");
    });
  };
  // Summing length(reason) makes SQLite fetch that column from each row instead of merely counting
  // rows. On the bare table the result is 300,000: 100,000 rows plus two characters for each
  // reason.
  const double live =
      count("SELECT COUNT(*)+SUM(length(reason)) FROM live_attendance_leave_requests");
  const double bare = count("SELECT COUNT(*)+SUM(length(reason)) FROM attendance_leave_requests");
  fmt::print("(b) live_attendance_leave_requests, 100,000 {:>10.0f} ns\n", live);
  fmt::print("    bare attendance_leave_requests          {:>10.0f} ns\n", bare);
  fmt::print("    ratio live / bare                      {:>10.1f}x\n", live / bare);
}

// Each part gets its own database file, so the 65,535 people of the first aren't present in the
// second.
int main() {
  test::TempDir dir;
  bench_save_preview(dir.file("zones.sqlite"));
  bench_live_view(dir.file("leave.sqlite"));
  return 0;
}
