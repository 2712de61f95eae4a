// The companion's to-do list over 20,000 persons on 10 controllers with 500 open
// apply items, against the person sync states alone on the same data: what the
// rest of the list costs beside its largest input.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "db/open.h"
#include "people_setup.h"
#include "support/temp_dir.h"
#include "todos/collect.h"
#include "todos/sources.h"
#include "web/routes/device_sync.h"
#include "web/routes/fingerprint_routes.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

int die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

Result<void> setup(db::Connection& conn) {
  for (int i = 0; i < 10; ++i) {
    const std::string address = fmt::format("127.0.1.{}:1621", i + 1);
    VEKO_TRY(bench::add_controller(conn, address));
    VEKO_TRY(conn.execute("INSERT INTO event_transport_health(source_device,state,checked_at,last_response_at) "
                          "VALUES(?1,'response',datetime('now'),datetime('now'))",
                          address + "@1"));
  }
  VEKO_TRY(bench::add_persons(conn, 20000));
  VEKO_TRY(conn.execute("INSERT INTO apply_jobs(id,label) VALUES(1,'bench')"));
  for (int u = 1; u <= 500; ++u)
    VEKO_TRY(conn.execute("INSERT INTO apply_items(job_id,user_no,device_key,fingerprint,state) VALUES(1,?1,?2,'',"
                          "'queued')",
                          u, fmt::format("127.0.1.{}:1621@1", u % 10 + 1)));
  return {};
}

// The fastest of five runs.
template <class F>
double best_of_five(F&& run) {
  // The start value only has to exceed any real run time in seconds, so that the first run
  // replaces it.
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  test::TempDir dir;
  auto opened = db::open_database(dir.file("todos.sqlite"));
  if (!opened) return die(opened.error().message);
  db::Connection& conn = *opened;
  if (auto done = setup(conn); !done) return die(done.error().message);
  // The sources are installed before collect_todos is first called, so that its runs can use them.
  todos::TodoSources sources;
  sources.people_sync_status = web::people_sync_status;
  sources.fingerprint_jobs_json = web::fingerprint_jobs_json;
  todos::install_todo_sources(sources);

  bool ok = true;
  // After a failed run `ok` stays false and the remaining runs skip the call, which makes `status`
  // meaningless; the check below leaves before it is printed.
  const double status = best_of_five([&] { ok = ok && web::people_sync_status(conn).has_value(); });
  std::size_t items = 0, failures = 0;
  const double list = best_of_five([&] {
    // Each run overwrites both counts, so the figures printed are those of the fifth run, not of
    // the fastest.
    auto collected = todos::collect_todos(conn, todos::companion_scope());
    items = collected.items.size();
    failures = collected.failures.size();
  });
  if (!ok || items < 11) return die(fmt::format("unexpected list: {} items", items));
  std::printf("people_sync_status, 20,000 persons x 10 controllers: %.3f s\n", status);
  std::printf("collect_todos, companion scope, same data + 500 open apply items: %.3f s (%zu items, %zu failures)\n",
              list, items, failures);
  std::printf("ratio to-do list / sync states: %.2f\n", list / status);
  return 0;
}
