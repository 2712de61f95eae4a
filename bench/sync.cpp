// The controller sync views. First the sync preview of 500 persons on one
// simulated E controller that waits 20 ms before each reply, against the time the
// frames it sent must take at that delay (frames x 20 ms): the preview's own cost
// beside the controller's. Then GET /api/sync for 20,000 persons on 10
// controllers against one plain read of those persons.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "db/open.h"
#include "people_setup.h"
#include "server/registry.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"
#include "sync_preview.h"
#include "web/routes/device_sync.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;
using bench::add_controller;
using bench::add_persons;

// Returns 1 so that a caller can report and leave in one statement; main() passes the value on as
// the exit code.
int die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The simulator has to be running before its address is stored as a controller, and the delay is
// set only once the setup is done.
int preview_bench(const test::TempDir& dir) {
  auto opened = db::open_database(dir.file("preview.sqlite"));
  if (!opened) return die(opened.error().message);
  db::Connection& conn = *opened;
  sim::ControllerSim sim(sim::Series::E);
  if (!sim.start()) return die("simulator did not start");
  if (!add_controller(conn, sim.address()) || !add_persons(conn, 500)) return die("setup failed");
  sim::Faults slow;
  // Must agree with the 0.020 used for the floor below; changing one alone makes the ratio
  // meaningless.
  slow.reply_delay = std::chrono::milliseconds(20);
  sim.set_faults(slow);
  auto active = server::list_active_devices(conn);
  if (!active) return die(active.error().message);
  // Empties the frame log just before the clock starts, so received() afterwards holds only what
  // the preview sent.
  sim.clear_log();
  const auto start = Clock::now();
  auto answer = device_sync_preview(conn, *active, sim.address() + "@1");
  const double took = seconds_since(start);
  // The call can succeed and still carry a refusal in its JSON, so the text is checked as well.
  // The time was taken before this search.
  if (!answer || answer->find("\"ok\":true") == std::string::npos) return die("preview failed");
  const std::size_t frames = sim.received().size();
  // The least time the simulator's delays allow if frames go one after another: 50 frames would
  // need 1.0 s, and a preview taking 1.1 s would show a ratio of 1.100.
  const double floor = static_cast<double>(frames) * 0.020;
  std::printf("preview of 500 persons, 20 ms reply delay: %.2f s for %zu frames\n", took, frames);
  std::printf("frames x 20 ms: %.2f s\n", floor);
  std::printf("ratio preview / frames x 20 ms: %.3f\n", took / floor);
  return 0;
}

// The ten controllers are only database rows here; no simulator is started for them.
int status_bench(const test::TempDir& dir) {
  auto opened = db::open_database(dir.file("status.sqlite"));
  if (!opened) return die(opened.error().message);
  db::Connection& conn = *opened;
  for (int i = 0; i < 10; ++i)
    if (!add_controller(conn, fmt::format("127.0.1.{}:1621", i + 1))) return die("setup failed");
  if (!add_persons(conn, 20000)) return die("setup failed");

  auto start = Clock::now();
  std::size_t rows = 0;
  {
    // The block releases the statement before the clock is read, so the baseline covers preparing,
    // stepping through every person and cleaning up.
    auto st = conn.prepare("SELECT user_no,COALESCE(name,''),employment_status FROM users ORDER BY "
                           "user_no");
    if (!st) return die(st.error().message);
    if (!st->each_row([&](db::Statement&) { ++rows; })) return die("plain read failed");
  }
  const double plain = seconds_since(start);
  start = Clock::now();
  // Called directly, so no HTTP transfer is part of the time.
  auto body = web::people_sync_status(conn);
  const double status = seconds_since(start);
  if (!body) return die(body.error().message);
  std::printf("plain read of %zu persons: %.4f s\n", rows, plain);
  std::printf("GET /api/sync, 20,000 persons x 10 controllers: %.3f s (%zu bytes)\n", status,
              body->size());
  std::printf("ratio sync states / plain read: %.1f\n", status / plain);
  return 0;
}

}  // namespace

int main() {
  test::TempDir dir;
  // A failed preview ends the program with its code, and the status run is skipped. The two runs
  // share the directory but use separate files.
  if (int rc = preview_bench(dir); rc != 0) return rc;
  return status_bench(dir);
}
