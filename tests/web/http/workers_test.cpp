// Connection workers: a fixed set of long-lived threads serves every connection,
// and a connection's place is free again by the time its client has the answer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "db/open.h"
#include "db/pool.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "web/http/slots.h"
#include "web/http/workers.h"

namespace veko {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Reads one answer by its Content-Length, without waiting for the server to close,
// the way load generators and keep-alive clients read.
std::string read_one_answer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = got.find("Content-Length: ");
      if (at != std::string::npos && at < end) {
        const std::size_t length = std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) return got;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ConnectionWorkers, ClientsThatReconnectAtOnceAreNeverTurnedAwayAndNoThreadIsStartedPerRequest) {
  test::TestServer server;
  const std::string request = test::simple_request("GET", "/api/health", server.port());
  (void)test::exchange(server.port(), request);  // starts the workers
  EXPECT_EQ(web::connection_workers_running(), web::kConnectionSlots);
  const std::size_t threads_before = thread_count();

  // As many clients as there are places, each with one connection at a time: the
  // old place must be free before the next connect, even when the client does
  // not wait for the server to close.
  constexpr int kRounds = 25;
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> clients;
  for (std::uint64_t c = 0; c < web::kConnectionSlots; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        web::Fd fd = test::connect_loopback(server.port());
        (void)web::send_all(fd.get(), request);
        const std::string answer = read_one_answer(fd.get());
        if (answer.starts_with("HTTP/1.1 200 OK"))
          ok.fetch_add(1);
        else if (answer.starts_with("HTTP/1.1 503"))
          busy.fetch_add(1);
        else
          other.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok.load(), kRounds * static_cast<int>(web::kConnectionSlots));

  // Only the clients' own threads came and went; the server's count is unchanged.
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(web::connection_workers_running(), web::kConnectionSlots);
}

TEST(ConnectionWorkers, EveryPlaceIsGivenBackOnceWhateverTheClientDoes) {
  test::TestServer server;
  const std::string request = test::simple_request("GET", "/api/health", server.port());
  for (int i = 0; i < 3 * static_cast<int>(web::kConnectionSlots); ++i) {
    web::Fd fd = test::connect_loopback(server.port());
    switch (i % 3) {
      case 0:  // connects and leaves without a word
        break;
      case 1:  // half a request, then gone
        (void)web::send_all(fd.get(), "GET /api/health HTTP/1.1\r\nHo");
        break;
      case 2:  // a whole request, answer never read
        (void)web::send_all(fd.get(), request);
        break;
    }
  }
  test::wait_slots_below(1);
  // A place given back twice would have wrapped the count and refused everyone.
  EXPECT_EQ(web::connection_slots_in_use(), 0u);
  // On a loaded machine some of the connections above may still wait in the accept
  // backlog and take places after the count first reached zero.
  std::string status;
  for (int i = 0; i < 100; ++i) {
    status = test::exchange(server.port(), request).status;
    if (status != "503 Service Unavailable") break;
    test::wait_slots_below(1);
  }
  EXPECT_EQ(status, "200 OK");
  test::wait_slots_below(1);
  EXPECT_EQ(web::connection_slots_in_use(), 0u);
}

// A worker keeps its request's connection for the next request; a restore forgets
// the pool and replaces the file, and from then on no request may read the old one.
TEST(ConnectionWorkers, KeptConnectionsAreDroppedWhenThePoolIsForgotten) {
  test::TestServer server;
  const std::string& path = server.database_path();
  const std::string request = test::simple_request("GET", "/api/health", server.port());
  auto setup_state = [&] {
    const std::string body = test::exchange(server.port(), request).body;
    if (body.find("\"requires_setup\":true") != std::string::npos) return 1;
    if (body.find("\"requires_setup\":false") != std::string::npos) return 0;
    ADD_FAILURE() << body;
    return -1;
  };
  for (int i = 0; i < 3 * static_cast<int>(web::kConnectionSlots); ++i) ASSERT_EQ(setup_state(), 1);

  // The replacement database already has its first administrator.
  test::TempDir other;
  {
    auto conn = db::open_database(other.file("restored.sqlite"));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute("INSERT INTO auth_accounts(username,password_hash,role,email) "
                              "VALUES('admin','x','admin','')"));
    ASSERT_TRUE(conn->exec_script("PRAGMA journal_mode=DELETE"));  // one self-contained file
  }
  db::forget_database_caches(path);
  for (const char* suffix : {"-wal", "-shm", ""}) std::filesystem::remove(path + suffix);
  std::filesystem::rename(other.file("restored.sqlite"), path);

  // Something else opens the new file first, so the path is pooled again.
  ASSERT_TRUE(db::open_database(path).has_value());
  int stale = 0;
  for (int i = 0; i < 3 * static_cast<int>(web::kConnectionSlots); ++i) stale += setup_state();
  EXPECT_EQ(stale, 0);
}

}  // namespace
}  // namespace veko
