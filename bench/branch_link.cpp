// A controller status read through a branch link against the same read direct:
// a head office's tunnel listener and a paired branch host on 127.0.0.1, a
// simulated controller on 127.0.0.5. Both reads call read_queue_status; only the
// address differs ("127.0.0.5:port" or "b{id}/127.0.0.5:port"). Prints mean and
// p99 of each and the link's ratio to the direct baseline measured in this run.
// Usage: branch_link [reads]
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "branch/branch_host.h"
#include "branch/host_link.h"
#include "branch/links.h"
#include "branch/registry.h"
#include "branch/tunnel_status.h"
#include "clock/clock.h"
#include "core/json_strict.h"
#include "db/open.h"
#include "event/queue.h"
#include "support/http/client.h"
#include "support/scoped_env.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"
#include "tunnel/listener.h"

namespace {

using namespace veko;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Results of one time_reads run, in microseconds, with the number of reads that returned an error.
struct Timing {
  double mean_us = 0, p99_us = 0;
  int failed = 0;
};

// Times each read on its own, because the p99 needs the single samples and not just a total. The
// warm-up is a tenth of the count, so 1,000 reads are preceded by 100 untimed ones.
Timing time_reads(const std::string& address, int reads, sim::ControllerSim& sim) {
  for (int i = 0; i < reads / 10; ++i) (void)event::read_queue_status(address, 1, false);  // warm-up
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(reads));
  Timing t;
  for (int i = 0; i < reads; ++i) {
    const auto t0 = Clock::now();
    auto status = event::read_queue_status(address, 1, false);
    // The sample is taken before the status is checked, so a failed read still counts in the mean
    // and the p99. Clearing the simulator's log also falls outside the timed span.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!status) ++t.failed;
    sim.clear_log();
  }
  t.mean_us = std::accumulate(us.begin(), us.end(), 0.0) / reads;
  std::sort(us.begin(), us.end());
  // The index is a rank, which is why the samples are sorted first. With 1,000 reads it picks
  // us[990], the eleventh largest; with the minimum of 100 it picks us[99], the largest.
  t.p99_us = us[static_cast<std::size_t>(reads * 99 / 100)];
  return t;
}

// Creates the branch, pairs over the listener and returns the branch host's token.
std::string pair_branch(const std::string& head_db, std::uint16_t port, std::int64_t& branch_id) {
  // The branch row and its pairing code are written straight to the head office's database; only
  // the exchange of the code for a token goes over HTTP. A failure to insert, to get a code or to
  // parse the reply returns an empty token, which main takes as not paired.
  auto conn = db::open_database(head_db);
  if (!conn || !conn->execute("INSERT INTO branches(name, created_at) VALUES ('Taipei', ?1)", veko::clock().now_unix_seconds()))
    return {};
  branch_id = conn->last_insert_rowid();
  auto code = branch::new_pairing_code(*conn, branch_id, veko::clock().now_unix_seconds());
  if (!code) return {};
  // Doubled braces are literal ones in a format string, so the body reads {"code":"..."}.
  const std::string body = fmt::format(R"({{"code":"{}"}})", *code);
  auto got = test::exchange(port, fmt::format("POST /branch/v1/pair HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                              "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                              body.size(), body));
  auto doc = parse_json_strict(got.body);
  return doc ? doc->value("token", std::string()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // At least 100 reads, also for an argument that isn't a number, since atoi then gives 0. This
  // keeps the divisor in time_reads above zero and its p99 index in range.
  const int reads = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000;
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  test::TempDir head, branch_dir;
  const std::string head_db = head.file("veko.sqlite");
  sim::ControllerSim sim(sim::Series::E, 1, "127.0.0.5");
  // Port 0 lets the system choose a free port. It is read back below, before the listener is moved
  // into its thread.
  auto listener = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  if (!sim.start() || !listener) return 1;
  const std::uint16_t port = listener->address().port();
  branch::branch_links_active().store(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread accept(tunnel::run_tunnel_listener, std::move(*listener), head_db, stop);

  std::int64_t branch_id = 0;
  // Pairing is a request to the listener, so the accept thread has to be running by now.
  const std::string token = pair_branch(head_db, port, branch_id);
  std::thread host;
  if (token.size() == 64) {
    branch::HostState state{fmt::format("http://127.0.0.1:{}", port), token, branch_id, "Taipei", 1};
    // The thread holds its own copy of state, which goes out of scope with this block. branch_dir
    // is used by reference and outlives the thread, which is joined further down.
    host = std::thread([&, state] { (void)branch::branch_host_session(branch_dir.file("veko.sqlite"), state); });
    // Waits for the link at most 500 times 10 ms, about 5 s. The loop also ends on timeout, so the
    // link is looked up once more below.
    for (int i = 0; i < 500 && !branch::find_branch_link(branch_id); ++i) std::this_thread::sleep_for(10ms);
  }
  const bool linked = branch::find_branch_link(branch_id).has_value();

  Timing direct, relayed;
  if (linked) {
    direct = time_reads(sim.address(), reads, sim);
    relayed = time_reads(fmt::format("b{}/{}", branch_id, sim.address()), reads, sim);
  }

  // The branch host is stopped and joined first, then the listener. This also runs when no link
  // came up, because destroying a std::thread that is still joinable terminates the process; the
  // error return has to wait until after the joins. host was never started if pairing failed,
  // hence the joinable check.
  branch::branch_host_stop().store(true);
  if (host.joinable()) host.join();
  stop->store(true);
  accept.join();
  branch::branch_links_active().store(false);
  if (!linked) {
    fmt::print("the branch host did not link to the head office\n");
    return 1;
  }

  fmt::print("status reads each                {}\n", reads);
  fmt::print("direct (baseline)    mean {:8.1f} us   p99 {:8.1f} us\n", direct.mean_us, direct.p99_us);
  fmt::print("through branch link  mean {:8.1f} us   p99 {:8.1f} us   ratio mean {:.2f}x  p99 {:.2f}x\n",
             relayed.mean_us, relayed.p99_us, relayed.mean_us / direct.mean_us, relayed.p99_us / direct.p99_us);
  if (direct.failed + relayed.failed) fmt::print("failed reads: direct {}, link {}\n", direct.failed, relayed.failed);
  // The sum binds tighter than the conditional, so one failed read on either path makes the exit
  // status 1.
  return direct.failed + relayed.failed ? 1 : 0;
}
