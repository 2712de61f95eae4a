// Writing 5,000 persons to one simulated E controller: batches of up to nine per
// pass against one person per pass. Prints frames sent, persons per second, the
// disk syncs each person cost (counted by a pass-through VFS), the ratio of the
// two rates, and the peak memory and thread count beside each.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "db/open.h"
#include "event/apply_jobs.h"
#include "event/apply_runner.h"
#include "server/registry.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"
#include "process_stats.h"

namespace {

using namespace veko;
// Both runs, the seeded tables and the queued jobs use user numbers 1 to this value, so changing
// it scales the whole bench.
constexpr std::uint32_t kPersons = 5000;

// The zero defaults matter: run returns a bare Run when the job cannot be created, and the
// printing code treats zero seconds, persons or frames as a reason to print 0.0.
struct Run {
  double seconds = 0;
  std::size_t frames = 0;
  std::int64_t verified = 0;
  std::uint64_t syncs = 0;
  std::size_t threads = 0;
  long peak_mb = 0;
};

int die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Empties the simulated controller first, so that the second run starts from the same blank state
// as the first and has every person to write again. It then queues one job for all persons and
// calls pass until nothing is left.
template <class Pass>
Run run(db::Connection& conn, sim::ControllerSim& sim, const std::string& key, Pass&& pass) {
  sim.with_state([](sim::SimState& s) {
    s.users_e.clear();
    s.names.clear();
  });
  std::vector<std::uint32_t> users;
  for (std::uint32_t u = 1; u <= kPersons; ++u) users.push_back(u);
  if (!event::create_person_apply_job(conn, 1, key, users, "bench")) return {};
  // Cleared after the job exists, so received() holds only what the passes sent.
  sim.clear_log();
  // The sync counter is global and keeps running, so each run takes the difference between two
  // readings. Reading it here leaves the job's own insert out.
  const auto syncs = bench::g_syncs.load();
  auto start = std::chrono::steady_clock::now();
  while (true) {
    auto more = pass(conn, sim.address());
    // A failed pass and a finished job both end the loop; the verified count read below shows how
    // far the run got.
    if (!more || !*more) break;
  }
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.syncs = bench::g_syncs.load() - syncs;
  r.threads = bench::thread_count();
  r.peak_mb = bench::peak_rss_mb();
  r.frames = sim.received().size();
  // The earlier run's job stays in the same database, so only items of the newest job are counted.
  r.verified = conn.query_value<std::int64_t>(
                       "SELECT COUNT(*) FROM apply_items WHERE state='verified' AND job_id=(SELECT "
                       "MAX(id) FROM apply_jobs)")
                   .value_or(0);
  return r;
}

}  // namespace

int main() {
  // A SQLite connection keeps the VFS it was opened with, so the counting one goes in before the
  // database is opened.
  bench::install_counting_vfs();
  test::TempDir dir;
  auto opened = db::open_database(dir.file("bench.sqlite"));
  if (!opened) return die(opened.error().message);
  db::Connection& conn = *opened;
  sim::ControllerSim sim(sim::Series::E);
  if (!sim.start()) return die("simulator did not start");
  const std::string key = fmt::format("{}@1", sim.address());
  if (!conn.execute(
          "INSERT INTO configured_devices(device_key,address,node,name) VALUES(?1,?2,1,'bench')",
          key, sim.address()) ||
      !conn.execute("INSERT INTO roveva_groups(name,builtin) VALUES('bench','all')"))
    return die("setup failed");
  // Must be read straight after the group insert, before another insert replaces the rowid; each
  // person's user_roveva row refers to it.
  std::int64_t group = conn.last_insert_rowid();
  {
    // One transaction for all 15,000 inserts spares a commit, and its syncs, per row.
    auto tx = db::Transaction::begin(conn, db::TxMode::Immediate);
    for (std::uint32_t u = 1; u <= kPersons; ++u) {
      if (!conn.execute("INSERT INTO users(user_no,card_tag,name,alias) VALUES(?1,?2,?3,?3)",
                        static_cast<std::int64_t>(u), static_cast<std::int64_t>(100000 + u),
                        fmt::format("人員{}", u)) ||
          !conn.execute("INSERT INTO person_identity(user_no) VALUES(?1)",
                        static_cast<std::int64_t>(u)) ||
          !conn.execute("INSERT INTO user_roveva(user_no,mode,zone,group_id) VALUES(?1,1,1,?2)",
                        static_cast<std::int64_t>(u), group))
        return die("person setup failed");
    }
    if (!tx || !tx->commit()) return die("person setup failed");
  }
  Run single = run(conn, sim, key, [](db::Connection& c, const std::string& a) {
    return event::run_person_item(c, a);
  });
  Run batched = run(conn, sim, key, [](db::Connection& c, const std::string& a) {
    return event::run_apply_items(c, a);
  });
  auto rate = [](const Run& r) { return r.seconds > 0 ? r.verified / r.seconds : 0.0; };
  auto print = [&](const char* label, const Run& r) {
    std::printf("%s %lld verified, %zu frames, %.1f persons/s, %.2f syncs/person   threads %zu, peak memory %ld MB\n",
                label, static_cast<long long>(r.verified), r.frames, rate(r),
                r.verified ? static_cast<double>(r.syncs) / r.verified : 0.0, r.threads, r.peak_mb);
  };
  print("one at a time:", single);
  print("batched:      ", batched);
  // Persons per second divides batched by single, while frames and syncs divide single by batched,
  // so above 1 favours batching in all three. For instance 10,000 frames against 2,000 prints
  // 5.00x.
  std::printf("ratio batched/one-at-a-time: %.2fx persons/s, %.2fx fewer frames, %.2fx fewer syncs\n",
              rate(single) > 0 ? rate(batched) / rate(single) : 0.0,
              batched.frames ? static_cast<double>(single.frames) / batched.frames : 0.0,
              batched.syncs ? static_cast<double>(single.syncs) / batched.syncs : 0.0);
  sim.stop();
  return 0;
}
