// What signing in costs: one password verification, one session resolution per
// request against a request without a cookie, and the peak memory of 64 sign-ins
// at once (each Argon2id verification holds 19 MiB while it runs).
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "auth/session.h"
#include "auth/sign_in.h"
#include "db/auth_services.h"
#include "db/open.h"
#include "support/http/client.h"
#include "support/http/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "bench password 1";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// On Linux ru_maxrss is the process's high-water mark in KiB and never falls. The difference of
// two readings therefore shows only growth past the earlier peak, not memory in use at that
// moment.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Exits the process when the database can't be opened, so callers use the connection without a
// check. The connection is moved out of the result and belongs to the caller.
veko::db::Connection open(const std::string& path) {
  auto c = veko::db::open_database(path);
  if (!c) {
    fmt::print(stderr, "open: {}\n", c.error().message);
    std::exit(1);
  }
  return std::move(*c);
}

// Accounts "u0".."u63" in the super-administrator group.
void seed_accounts(const std::string& path) {
  auto c = open(path);
  // Hashed once and stored for all 64 accounts, so seeding pays for a single password hash and
  // every account signs in with kPassword.
  auto hash = veko::auth::hash_password(kPassword);
  auto group = c.query_value<std::int64_t>("SELECT id FROM auth_groups WHERE builtin='system'");
  for (int i = 0; i < 64; ++i) {
    (void)c.execute("INSERT INTO auth_accounts(username,password_hash,role) VALUES(?1,?2,'admin')",
                    fmt::format("u{}", i), *hash);
    (void)c.execute("INSERT INTO auth_account_groups(account_id,group_id) VALUES(?1,?2)",
                    c.last_insert_rowid(), *group);
  }
}

// Starts one thread per seeded account and compares the peak memory before and after. The wall
// time runs from before the first thread starts until the last is joined, so it includes thread
// creation and opening 64 connections, not only the logins.
void parallel_sign_ins(const std::string& path) {
  const long before = peak_rss_kib();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  const auto t0 = Clock::now();
  for (int i = 0; i < 64; ++i) {
    // i is captured by value because the loop changes it while the threads run. The captures by
    // reference stay valid because every thread is joined before this function returns.
    threads.emplace_back([&, i] {
      auto c = open(path);
      if (veko::auth::login(c, fmt::format("u{}", i), kPassword, fmt::format("10.0.0.{}", i))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  const double wall = ms_since(t0);
  const long after = peak_rss_kib();
  fmt::print(
      "64 parallel sign-ins: {} succeeded in {:.0f} ms; peak RSS {:.1f} MiB -> {:.1f} MiB (+{:.1f} "
      "MiB, "
      "{:.1f} MiB per sign-in)\n",
      ok.load(), wall, before / 1024.0, after / 1024.0, (after - before) / 1024.0,
      (after - before) / 1024.0 / 64);
}

// Averages 20 verifications and 100,000 token digests. The digest is so much cheaper that it needs
// many more passes for a readable mean. Its input is just the stored hash string, used as sample
// text.
void password_verification() {
  auto hash = veko::auth::hash_password(kPassword);
  const int n = 20;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)veko::auth::verify_password(kPassword, *hash);
  const double verify = ms_since(t0) / n;
  t0 = Clock::now();
  const int m = 100000;
  for (int i = 0; i < m; ++i) (void)veko::auth::hash_token(veko::auth::TokenKind::session, *hash);
  const double digest = ms_since(t0) / m;
  fmt::print("password verification: {:.1f} ms each (token digest {:.4f} ms; ratio {:.0f}x)\n",
             verify, digest, verify / digest);
}

// A light signed-in route (one setting read) against the same request refused
// for want of a cookie: the difference is the session resolution and the checks.
double per_request_ms(std::uint16_t port, const std::string& extra, int n) {
  // extra goes into the request as raw header text, so it must be empty or end in CRLF. The
  // request is built once, before the timer starts.
  const std::string req =
      veko::test::simple_request("GET", "/api/auth/audit/retention", port, extra);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)veko::test::exchange(port, req);
  return ms_since(t0) / n;
}

void session_resolution() {
  veko::test::TestServer server;
  seed_accounts(server.database_path());
  std::string cookie;
  {
    auto c = open(server.database_path());
    auto s = veko::auth::login(c, "u0", kPassword, "127.0.0.1");
    // Keeps the text before the first semicolon, so "name=value; Path=/" becomes "name=value", the
    // form a Cookie request header takes. Without a semicolon the whole string is kept.
    cookie = s->cookie.substr(0, s->cookie.find(';'));
    // Sessions of other accounts make the lookup find its row among many.
    for (int i = 0; i < 2000; ++i)
      (void)veko::auth::create_session_local(c, 1 + i % 64, "u", "admin");
  }
  const int n = 2000;
  (void)per_request_ms(server.port(), "", 100);  // warm-up
  const double anonymous = per_request_ms(server.port(), "", n);
  const double signed_in = per_request_ms(server.port(), "Cookie: " + cookie + "\r\n", n);

  auto c = open(server.database_path());
  const int m = 20000;
  auto t0 = Clock::now();
  for (int i = 0; i < m; ++i) (void)veko::auth::load_session(c, cookie, false);
  const double lookup = ms_since(t0) / m;
  t0 = Clock::now();
  for (int i = 0; i < m; ++i) (void)veko::auth::load_session(c, "", false);
  const double no_cookie = ms_since(t0) / m;
  fmt::print(
      "GET /api/auth/audit/retention over loopback: {:.3f} ms with a session vs {:.3f} ms without "
      "a "
      "cookie (401); "
      "ratio {:.2f}\n",
      signed_in, anonymous, signed_in / anonymous);
  fmt::print(
      "load_session alone: {:.4f} ms with a valid cookie vs {:.5f} ms without; the resolution "
      "costs "
      "{:.4f} ms per request\n",
      lookup, no_cookie, lookup - no_cookie);
}

}  // namespace

int main() {
  veko::test::TempDir dir;
  const std::string path = dir.file("bench.sqlite");
  // This file serves the parallel sign-ins only; session_resolution seeds the test server's own
  // database.
  seed_accounts(path);
  parallel_sign_ins(path);  // first: ru_maxrss only grows
  password_verification();
  session_resolution();
  return 0;
}
