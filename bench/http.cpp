// GET /api/health on veko-roveva against nginx serving the same body as a static
// file, both on loopback, under the same load: 64 concurrent clients, one request
// per connection, a fixed number of requests. Prints requests/s, p99 latency and
// the ratios; then the same comparison under wrk (64 connections, "Connection:
// close") with the share of busy answers; the server's peak memory and thread
// count beside each figure; and whether a 65th parallel connection is still
// turned away busy. Usage: http [requests] [clients] [nginx path] [wrk path]
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load.h"
#include "support/http/background.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

// The part of bench::LoadResult that the report shows. It is a type of its own beside WrkResult,
// so the argument alone picks the matching print overload.
struct LoadResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  int failures = 0;
};

// The request text is built once and shared by reference with the client threads, which
// bench::run_load joins before it returns. An operation fails on a connection error or on an
// answer that does not start with HTTP/1.1 200. Failed operations still count in the rate and the
// latencies, so the figures need the failure count beside them.
LoadResult run_load(std::uint16_t port, int requests, int clients) {
  const std::string request = fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  const bench::LoadResult r = bench::run_load(requests, clients, [&] { return bench::plain_get_ok(port, request); });
  return {r.per_second, r.p99_ms, r.failures};
}

// Waits until something accepts connections on the port.
bool wait_listening(std::uint16_t port) {
  // 500 attempts with 10 ms between them give a starting server about five seconds. A refused
  // connection arrives here as an exception and means "try again", not an error.
  for (int i = 0; i < 500; ++i) {
    try {
      web::Fd fd = test::connect_loopback(port);
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

std::string nginx_config(const std::filesystem::path& dir, std::uint16_t port) {
  // nginx heeds the user directive only when its master runs as root, and would otherwise pick its
  // built-in account for the workers. Naming the current account lets them read the files made
  // here. Without root, or with no passwd entry, the line is left out.
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = ::geteuid() == 0 && pw ? fmt::format("user {};\n", pw->pw_name) : "";
  const std::string d = dir.string();
  // Doubled braces are literal braces to fmt. Every path nginx writes to lies in the given
  // directory, so no system directory is needed. "daemon off" keeps nginx in the process that was
  // started, and "keepalive_timeout 0" makes it close after each answer, which a client reading to
  // the end of the stream waits for.
  return fmt::format(
      "{}worker_processes auto;\ndaemon off;\npid {}/nginx.pid;\nerror_log {}/error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{\n  access_log off;\n  keepalive_timeout 0;\n"
      "  client_body_temp_path {}/body; proxy_temp_path {}/proxy; fastcgi_temp_path {}/fastcgi;\n"
      "  uwsgi_temp_path {}/uwsgi; scgi_temp_path {}/scgi;\n"
      "  server {{\n    listen 127.0.0.1:{};\n"
      "    location = /api/health {{ default_type application/json; alias {}/health.json; }}\n  }}\n}}\n",
      user, d, d, d, d, d, d, d, port, d);
}

// Peak resident memory and current thread count of a process, from /proc.
std::string process_figures(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line, peak = "?", threads = "?";
  // If the process has gone, the file yields no lines and both figures stay "?".
  while (std::getline(in, line)) {
    // The kernel gives this value in kB, and stol skips the blanks before the number and stops at
    // the unit. The division rounds down: 20900 kB prints as 20 MB.
    if (line.starts_with("VmHWM:")) peak = std::to_string(std::stol(line.substr(6)) / 1024);
    if (line.starts_with("Threads:")) threads = std::to_string(std::stol(line.substr(8)));
  }
  return fmt::format("server peak memory {} MB, threads {}", peak, threads);
}

void print(const char* name, const LoadResult& r, const std::string& figures = {}) {
  fmt::print("{:<12} {:>10.0f} req/s   p99 {:>7.2f} ms   failures {}   {}\n", name, r.requests_per_second, r.p99_ms,
             r.failures, figures);
}

// A default-built value with ran false stands for a failed run; its zeros must not be used as a
// divisor.
struct WrkResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  long requests = 0;
  long non_2xx = 0;
  bool ran = false;
};

// stod reads the leading number and ignores the unit. "us" and "ms" also end in "s", so they are
// tested before plain seconds: "850.00us" gives 0.85 and "1.20s" gives 1200.
double wrk_ms(const std::string& text) {
  const double v = std::stod(text);
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

WrkResult run_wrk(const std::string& wrk, std::uint16_t port) {
  // Standard error is joined to the pipe so that messages from wrk stay out of the printed report.
  const std::string command = fmt::format(
      "{} -t4 -c64 -d5s --latency -H 'Connection: close' http://127.0.0.1:{}/api/health 2>&1", wrk, port);
  WrkResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::string out;
  std::array<char, 4096> buf;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
  // pclose gives the exit status of the shell, so a command that could not be started also ends
  // here with ran still false.
  if (::pclose(p) != 0) return r;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The first two words are enough for the lines of interest: "99% 1.23ms" gives the latency,
    // and "12000 requests in 5.00s" starts with the count.
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "99%") r.p99_ms = wrk_ms(second);
    if (first == "Requests/sec:") r.requests_per_second = std::stod(second);
    if (line.find(" requests in ") != std::string::npos) r.requests = std::stol(first);
    // wrk prints this line only when there were such answers, so the count otherwise keeps its
    // zero.
    if (line.find("Non-2xx or 3xx responses:") != std::string::npos)
      r.non_2xx = std::stol(line.substr(line.rfind(':') + 1));
  }
  r.ran = r.requests > 0;
  return r;
}

void print(const char* name, const WrkResult& r, const std::string& figures = {}) {
  // The share is guarded against a run with no requests. For example, 5 of 20000 prints as 0.025%.
  fmt::print("{:<12} {:>10.0f} req/s   p99 {:>7.2f} ms   non-2xx {} of {} ({:.3f}%)   {}\n", name,
             r.requests_per_second, r.p99_ms, r.non_2xx, r.requests,
             r.requests ? 100.0 * static_cast<double>(r.non_2xx) / static_cast<double>(r.requests) : 0.0, figures);
}

// With every place held by an idle connection, a further one must get the busy answer.
std::string sixty_fifth(std::uint16_t port) {
  // The vector keeps all 64 sockets open until the function returns, so they are still held while
  // the extra request below is answered.
  std::vector<web::Fd> held;
  for (int i = 0; i < 64; ++i) held.push_back(test::connect_loopback(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server take them
  const auto answer = test::exchange(port, fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
  return answer.status + (answer.header("Retry-After").empty() ? "" : ", Retry-After: " + answer.header("Retry-After"));
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::string nginx = argc > 3 ? argv[3] : "/usr/sbin/nginx";
  const std::string wrk = argc > 4 ? argv[4] : "/usr/bin/wrk";

  // Declared before both processes, so it is destroyed after them and the directory outlives their
  // objects.
  test::TempDir dir;
  const std::string db = dir.file("bench.sqlite");
  const auto veko_port = test::free_loopback_port();
  test::BackgroundProcess veko({VEKO_BINARY, "serve", db, fmt::format("127.0.0.1:{}", veko_port)});
  // The port is tried only once the server has printed a line.
  if (veko.read_line().empty() || !wait_listening(veko_port)) {
    fmt::print(stderr, "veko-roveva did not start\n");
    return 1;
  }
  // The body nginx will serve is taken from the server's own answer, so both sides send the same
  // bytes.
  const auto health = test::exchange(veko_port, fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", veko_port));
  std::ofstream(dir.file("health.json")) << health.body;

  const auto nginx_port = test::free_loopback_port();
  std::ofstream(dir.file("nginx.conf")) << nginx_config(dir.path(), nginx_port);
  // Group and others may pass through to a file whose name they know, but cannot list the
  // directory.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                               std::filesystem::perms::group_exec);
  test::BackgroundProcess web_server({nginx, "-c", dir.file("nginx.conf"), "-p", dir.path().string()});
  if (!wait_listening(nginx_port)) {
    fmt::print(stderr, "nginx did not start (see {})\n", dir.file("error.log"));
    return 1;
  }

  fmt::print("GET /api/health, {} requests, {} concurrent clients, one request per connection\n", requests, clients);
  (void)run_load(veko_port, requests / 10, clients);  // warm-up
  (void)run_load(nginx_port, requests / 10, clients);
  fmt::print("after warm-up: {}\n", process_figures(veko.pid()));
  const LoadResult v = run_load(veko_port, requests, clients);
  // Read before the nginx run, so the thread count belongs to this load. The memory peak covers
  // the whole life of the process, warm-up included.
  const std::string v_figures = process_figures(veko.pid());
  const LoadResult n = run_load(nginx_port, requests, clients);
  print("veko-roveva", v, v_figures);
  print("nginx", n);
  // Above 1 is better for throughput, below 1 for p99: 30000 against 40000 req/s prints 0.75x.
  fmt::print("ratio        throughput {:.2f}x of nginx, p99 {:.2f}x of nginx\n",
             v.requests_per_second / n.requests_per_second, n.p99_ms > 0 ? v.p99_ms / n.p99_ms : 0.0);
  int status = v.failures + n.failures == 0 ? 0 : 1;

  // A missing wrk only skips this part, while a wrk that is present but gives no result makes the
  // exit status 1.
  if (std::filesystem::exists(wrk)) {
    fmt::print("wrk -t4 -c64 -d5s, \"Connection: close\"\n");
    const WrkResult vw = run_wrk(wrk, veko_port);
    const std::string vw_figures = process_figures(veko.pid());
    const WrkResult nw = run_wrk(wrk, nginx_port);
    if (vw.ran && nw.ran) {
      print("veko-roveva", vw, vw_figures);
      print("nginx", nw);
      fmt::print("ratio        throughput {:.2f}x of nginx, p99 {:.2f}x of nginx\n",
                 vw.requests_per_second / nw.requests_per_second, nw.p99_ms > 0 ? vw.p99_ms / nw.p99_ms : 0.0);
    } else {
      fmt::print("wrk did not run\n");
      status = 1;
    }
  } else {
    fmt::print("no wrk at {}: wrk comparison skipped\n", wrk);
  }
  // Left until the loads are over, because its idle connections would take places from them. The
  // answer is printed and does not affect the exit status.
  fmt::print("65th parallel connection: {}\n", sixty_fifth(veko_port));
  fmt::print("at the end: {}\n", process_figures(veko.pid()));
  return status;
}
