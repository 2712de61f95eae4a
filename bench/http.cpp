// GET /api/health on veko-roveva against nginx serving the same body as a static
// file, both on loopback, under the same load: 64 concurrent clients, one request
// per connection, a fixed number of requests. Prints requests/s, p99 latency and
// the ratios. Usage: http [requests] [clients] [nginx path]
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/http/background.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/temp_dir.h"

namespace {

using namespace veko;
using Clock = std::chrono::steady_clock;

struct LoadResult {
  double requests_per_second = 0;
  double p99_ms = 0;
  int failures = 0;
};

LoadResult run_load(std::uint16_t port, int requests, int clients) {
  const std::string request = fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      while (next.fetch_add(1) < requests) {
        const auto t0 = Clock::now();
        try {
          web::Fd fd = test::connect_loopback(port);
          (void)web::send_all(fd.get(), request);
          const std::string reply = test::read_all(fd.get());
          if (!reply.starts_with("HTTP/1.1 200")) failures.fetch_add(1);
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.requests_per_second = static_cast<double>(all.size()) / seconds;
  r.p99_ms = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.failures = failures.load();
  return r;
}

// Waits until something accepts connections on the port.
bool wait_listening(std::uint16_t port) {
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
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = ::geteuid() == 0 && pw ? fmt::format("user {};\n", pw->pw_name) : "";
  const std::string d = dir.string();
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

void print(const char* name, const LoadResult& r) {
  fmt::print("{:<12} {:>10.0f} req/s   p99 {:>7.2f} ms   failures {}\n", name, r.requests_per_second, r.p99_ms,
             r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  const std::string nginx = argc > 3 ? argv[3] : "/usr/sbin/nginx";

  test::TempDir dir;
  const std::string db = dir.file("bench.sqlite");
  const auto veko_port = test::free_loopback_port();
  test::BackgroundProcess veko({VEKO_BINARY, "serve", db, fmt::format("127.0.0.1:{}", veko_port)});
  if (veko.read_line().empty() || !wait_listening(veko_port)) {
    fmt::print(stderr, "veko-roveva did not start\n");
    return 1;
  }
  const auto health = test::exchange(veko_port, fmt::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", veko_port));
  std::ofstream(dir.file("health.json")) << health.body;

  const auto nginx_port = test::free_loopback_port();
  std::ofstream(dir.file("nginx.conf")) << nginx_config(dir.path(), nginx_port);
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
  const LoadResult v = run_load(veko_port, requests, clients);
  const LoadResult n = run_load(nginx_port, requests, clients);
  print("veko-roveva", v);
  print("nginx", n);
  fmt::print("ratio        throughput {:.2f}x of nginx, p99 {:.2f}x of nginx\n",
             v.requests_per_second / n.requests_per_second, n.p99_ms > 0 ? v.p99_ms / n.p99_ms : 0.0);
  return v.failures + n.failures == 0 ? 0 : 1;
}
