// A collector killed with SIGKILL at each state of a queue advance, then a
// restart: no event is lost and none is removed twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include "event/collector.h"
#include "event/fault_point.h"
#include "event/startup.h"
#include "event_fixture.h"
#include "support/fake_clock.h"
#include "support/fault_stop.h"
#include "support/process.h"

namespace veko::event {
namespace {

using test::EventFields;
using test::removals;
using test::value_of;
using test::wait_until;

// Runs in the child process only: collects until the fault point kills it.
TEST(CollectorChild, RunUntilKilled) {
  const char* db = std::getenv("VEKO_EVENT_CHILD_DB");
  const char* address = std::getenv("VEKO_EVENT_CHILD_ADDRESS");
  if (!db || !address) GTEST_SKIP() << "child process of the crash tests only";
  // A safety net should the fault point never be reached.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  }).detach();
  test::stop_at_fault_point_from_env();
  auto registry = std::make_shared<CollectorRegistry>();
  registry->add(address);
  collect_events(db, address, registry);
}

test::ProcessResult run_child(const std::string& db, const std::string& address, const std::string& point) {
  ::setenv("VEKO_EVENT_CHILD_DB", db.c_str(), 1);
  ::setenv("VEKO_EVENT_CHILD_ADDRESS", address.c_str(), 1);
  ::setenv("VEKO_ROVEVA_FAULT_STOP", point.c_str(), 1);
  auto r = test::run_process({"/proc/self/exe", "--gtest_filter=CollectorChild.RunUntilKilled"});
  ::unsetenv("VEKO_EVENT_CHILD_DB");
  ::unsetenv("VEKO_EVENT_CHILD_ADDRESS");
  ::unsetenv("VEKO_ROVEVA_FAULT_STOP");
  return r;
}

TEST(CollectorCrash, KillAtEachAdvanceStateLosesNothingAndRemovesNothingTwice) {
  test::FakeClock clock;  // the restarted collector's idle waits
  ScopedClock scoped(clock);
  struct Case {
    const char* point;
    std::size_t removals_before_restart;
    const char* state_after_kill;
  } cases[] = {
      {"advance_prepared", 0, "prepared"},
      {"advance_sent", 1, "inflight"},
      {"advance_acknowledged", 1, "acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    test::TempDir dir;
    const std::string path = dir.file("veko.db");
    sim::ControllerSim ctrl(sim::Series::E);
    ASSERT_TRUE(ctrl.start());
    EventFields a, b, d;
    b.second = 10, d.second = 20;
    for (const auto& e : {a, b, d}) ctrl.push_event(test::sim_event(e));
    auto conn = test::open_db(path);
    test::add_person(conn, 12, "王小明", 0x0012D687);
    test::add_device(conn, ctrl.address(), 1);

    const auto child = run_child(path, ctrl.address(), c.point);
    ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
    EXPECT_EQ(removals(ctrl), c.removals_before_restart);
    EXPECT_EQ(value_of<std::string>(conn, "SELECT state FROM queue_advances"), c.state_after_kill);

    // Restart: the repairs send nothing; the collector then finishes the queue.
    const auto before_repair = ctrl.received().size();
    ASSERT_TRUE(repair_queue_records(conn));
    EXPECT_EQ(ctrl.received().size(), before_repair);
    {
      test::CollectorThread collector(path, ctrl.address());
      ASSERT_TRUE(wait_until([&] {
        return value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'") == 3;
      }));
    }
    EXPECT_EQ(removals(ctrl), 3u);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM roveva_events"), 3);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM event_receipts WHERE state='parsed'"), 3);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM punches"), 1);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM queue_holds"), 0);
    EXPECT_EQ(value_of<std::int64_t>(conn, "SELECT COUNT(*) FROM queue_advances WHERE state NOT IN ('confirmed','abandoned')"), 0);
  }
}

// Another connection committing every few milliseconds, as the web server and the
// other collectors do.
class SteadyWriter {
 public:
  explicit SteadyWriter(const std::string& path) : thread_([this, path] {
    auto conn = test::open_db(path);
    for (int n = 0; !stop_; ++n) {
      auto r = conn.execute("INSERT INTO writer_ticks(n) VALUES(?1)", n);
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }) {}
  ~SteadyWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};


// A loopback relay in front of the simulator that commits a row through its own
// connection before it passes on each request, so another writer's commit always
// lands inside the collector's controller exchanges.
class CommittingRelay {
 public:
  CommittingRelay(std::string path, std::uint16_t target) : path_(std::move(path)), target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~CommittingRelay() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accept_.join();
    for (auto& t : relays_) t.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int commits() const { return commits_; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  void relay(int client) {
    auto conn = test::open_db(path_);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[4096];
      while (!stop_ && ::poll(fds, 2, 100) >= 0) {
        if (fds[0].revents != 0) {
          const ssize_t n = ::read(client, buf, sizeof buf);
          if (n <= 0) break;
          if (conn.execute("INSERT INTO writer_ticks(n) VALUES(-1)")) ++commits_;
          if (::write(server, buf, static_cast<std::size_t>(n)) != n) break;
        }
        if (fds[1].revents != 0) {
          const ssize_t n = ::read(server, buf, sizeof buf);
          if (n <= 0) break;
          if (::write(client, buf, static_cast<std::size_t>(n)) != n) break;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string path_;
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> commits_{0};
  std::thread accept_;
  std::vector<std::thread> relays_;
};

struct Scene {
  test::TempDir dir;
  std::string path = dir.file("veko.db");
  sim::ControllerSim ctrl{sim::Series::E};
  db::Connection conn;

  Scene() : conn(prepare()) {}

  db::Connection prepare() {
    EXPECT_TRUE(ctrl.start());
    {
      auto c = test::open_db(path);
      EXPECT_TRUE(c.exec_script("CREATE TABLE IF NOT EXISTS writer_ticks(n INTEGER)"));
    }
    EventFields a, b, d;
    b.second = 10, d.second = 20;
    for (const auto& e : {a, b, d}) ctrl.push_event(test::sim_event(e));
    auto c = test::open_db(path);
    test::add_person(c, 12, "王小明", 0x0012D687);
    return c;
  }
  std::size_t events_left() {
    std::size_t n = 0;
    ctrl.with_state([&](sim::SimState& s) { n = s.events.size(); });
    return n;
  }
};

// Fault: killed after the 'inflight' commit but before the send, nothing told the restart that
// no removal went out; it must hold the controller for review and send none.
TEST(CollectorCrash, KillBetweenTheInflightCommitAndTheSendHoldsAndSendsNothing) {
  test::FakeClock clock;
  ScopedClock scoped(clock);
  Scene s;
  test::add_device(s.conn, s.ctrl.address(), 1);
  const auto child = run_child(s.path, s.ctrl.address(), "advance_inflight");
  ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
  EXPECT_EQ(removals(s.ctrl), 0u);
  EXPECT_EQ(value_of<std::string>(s.conn, "SELECT state||'/'||send_started FROM queue_advances"), "inflight/1");

  ASSERT_TRUE(repair_queue_records(s.conn));
  {
    test::CollectorThread collector(s.path, s.ctrl.address());
    ASSERT_TRUE(wait_until([&] {
      return value_of<std::int64_t>(s.conn, "SELECT COUNT(*) FROM queue_holds") == 1;
    }));
  }
  EXPECT_EQ(value_of<std::string>(s.conn, "SELECT reason FROM queue_holds"), "advance_not_proven");
  EXPECT_EQ(value_of<std::string>(s.conn, "SELECT state||'/'||reason FROM queue_advances"),
            "uncertain/advance_not_proven");
  EXPECT_EQ(value_of<std::string>(s.conn, "SELECT state FROM queue_sessions"), "blocked");
  // Nothing sent, nothing lost: all three events are still in the controller and the
  // head is stored.
  EXPECT_EQ(removals(s.ctrl), 0u);
  EXPECT_EQ(s.events_left(), 3u);
  EXPECT_EQ(value_of<std::int64_t>(s.conn, "SELECT COUNT(*) FROM event_receipts WHERE state='parsed'"), 1);
  EXPECT_EQ(value_of<std::int64_t>(s.conn, "SELECT COUNT(*) FROM roveva_events"), 1);
}

// Fault: the recovery read kept an old snapshot across its writes, so with another writer
// they failed at once with "database is locked": the advance never settled and no hold
// was written.
TEST(CollectorCrash, RecoveryFinishesWhileAnotherConnectionKeepsWriting) {
  test::FakeClock clock;
  ScopedClock scoped(clock);
  struct Case {
    const char* point;
    std::int64_t confirmed;
    const char* hold;  // "" for none
  } cases[] = {
      {"advance_prepared", 3, ""},
      {"advance_inflight", 0, "advance_not_proven"},
      {"advance_sent", 3, ""},
      {"advance_acknowledged", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    Scene s;
    CommittingRelay relay(s.path, s.ctrl.port());
    test::add_device(s.conn, relay.address(), 1);
    SteadyWriter writer(s.path);
    const auto child = run_child(s.path, relay.address(), c.point);
    ASSERT_EQ(child.status, -1) << "child was not killed: " << child.err;
    ASSERT_TRUE(repair_queue_records(s.conn));
    {
      test::CollectorThread collector(s.path, relay.address());
      ASSERT_TRUE(wait_until(
          [&] {
            return value_of<std::int64_t>(s.conn, "SELECT COUNT(*) FROM queue_advances WHERE state NOT IN "
                                                  "('confirmed','abandoned','uncertain')") == 0 &&
                   value_of<std::int64_t>(s.conn, "SELECT COUNT(*) FROM queue_advances WHERE state='confirmed'") ==
                       c.confirmed &&
                   value_of<std::int64_t>(s.conn, "SELECT COUNT(*) FROM queue_holds") == (*c.hold ? 1 : 0);
          },
          std::chrono::seconds(30)))
          << value_of<std::string>(s.conn, "SELECT group_concat(state||':'||reason) FROM queue_advances");
    }
    EXPECT_EQ(value_of<std::string>(s.conn, "SELECT COALESCE(MAX(reason),'') FROM queue_holds"), c.hold);
    EXPECT_EQ(removals(s.ctrl), static_cast<std::size_t>(c.confirmed));
    EXPECT_EQ(s.events_left(), 3u - static_cast<std::size_t>(c.confirmed));
    EXPECT_EQ(value_of<std::int64_t>(s.conn, "SELECT COUNT(*) FROM roveva_events"), c.confirmed ? 3 : 1);
  }
}

// Runs in the child process only: passes a fault point without a test handler.
TEST(FaultPointChild, PassesAPoint) {
  if (!std::getenv("VEKO_FAULT_PROBE_CHILD")) GTEST_SKIP() << "child process of the fault point test only";
  fault_point("advance_prepared");
  std::_Exit(0);
}

// Fault: the hook read VEKO_ROVEVA_FAULT_STOP in every build, so a variable in the
// service's environment made the server kill itself.
TEST(FaultPoint, TheEnvironmentAloneNeverStopsTheProcess) {
  ::setenv("VEKO_FAULT_PROBE_CHILD", "1", 1);
  ::setenv("VEKO_ROVEVA_FAULT_STOP", "advance_prepared", 1);
  auto r = test::run_process({"/proc/self/exe", "--gtest_filter=FaultPointChild.PassesAPoint"});
  ::unsetenv("VEKO_FAULT_PROBE_CHILD");
  ::unsetenv("VEKO_ROVEVA_FAULT_STOP");
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace veko::event
