// On one running server: the cost of serving the assembled "/" page, plain and
// gzip-compressed, against "/api/health" (ratio), and the time from starting
// `serve` to the first answered "/". Loopback only; every loop is bounded.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/http/client.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request on its own connection (the server closes after each answer).
// Returns the whole answer, or "" when the server did not accept.
std::string request(int port, const std::string& path, const std::string& extra,
                    const std::string& method = "GET", const std::string& body = "") {
  const auto p = static_cast<std::uint16_t>(port);
  try {
    return veko::test::exchange(p, veko::test::simple_request(method, path, p, extra, body)).raw;
  } catch (const std::exception&) {
    return {};
  }
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

struct Timing {
  double micros_per_request;
  std::size_t bytes;
  std::string status;
};

Timing measure(int port, const std::string& path, const std::string& extra, int rounds) {
  std::string last;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) last = request(port, path, extra);
  const auto t1 = Clock::now();
  return {std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds, last.size(),
          status_line(last)};
}

}  // namespace

int main() {
  veko::test::TempDir dir;
  const int port = veko::test::free_loopback_port();
  const std::string db = dir.file("bench.sqlite");
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execl(VEKO_BINARY, VEKO_BINARY, "serve", db.c_str(), addr.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ask for "/" until it is answered: the start-up time includes opening the
  // database and the listener. Bounded; a server that exits ends the wait.
  std::string first;
  int tries = 0;
  for (; tries < 200000 && first.empty(); ++tries) {
    first = request(port, "/", "");
    int st = 0;
    if (first.empty() && ::waitpid(pid, &st, WNOHANG) == pid) {
      std::fprintf(stderr, "serve ended before answering (status %d)\n", WEXITSTATUS(st));
      return 1;
    }
  }
  const double startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (first.empty()) {
    std::fprintf(stderr, "serve did not answer\n");
    ::kill(pid, SIGTERM);
    return 1;
  }

  constexpr int kRounds = 2000;
  request(port, "/api/health", "");  // warm the database connection
  const auto health = measure(port, "/api/health", "", kRounds);
  const auto login = measure(port, "/", "", kRounds);
  const auto login_gz = measure(port, "/", "Accept-Encoding: gzip\r\n", kRounds);

  // A session of the first administrator gets the administration page at "/".
  const std::string setup = request(
      port, "/api/auth/setup",
      "Origin: http://" + addr + "\r\nContent-Type: application/x-www-form-urlencoded\r\n", "POST",
      "username=admin&password=correct-horse-battery&purpose=standalone&terms=2026-11-13");
  const auto at = setup.find("Set-Cookie: ");
  const std::string cookie =
      at == std::string::npos ? "" : "Cookie: " + setup.substr(at + 12, setup.find(';', at) - at - 12) + "\r\n";
  const auto page = measure(port, "/", cookie, kRounds);
  const auto page_gz = measure(port, "/", cookie + "Accept-Encoding: gzip\r\n", kRounds);
  const auto page_304 = measure(port, "/", cookie + "If-None-Match: *\r\n", kRounds);

  std::printf("start of serve to first answered /: %.1f ms (%d tries)\n", startup_ms, tries);
  auto line = [&](const char* name, const Timing& t) {
    std::printf("%-30s %8.1f us/request  %8zu bytes  ratio %.2f  [%s]\n", name, t.micros_per_request,
                t.bytes, t.micros_per_request / health.micros_per_request, t.status.c_str());
  };
  line("/api/health (baseline)", health);
  line("/ sign-in page, plain", login);
  line("/ sign-in page, gzip", login_gz);
  line("/ administration, plain", page);
  line("/ administration, gzip", page_gz);
  line("/ administration, 304", page_304);

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
