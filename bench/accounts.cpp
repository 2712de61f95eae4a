// What creating logins for many staff at once costs: create-for-people for 1,000
// staff members (time and peak memory) against 1,000 plain hash_password calls in
// the same run. Hashing is the bulk of the work, so the ratio shows the overhead
// of everything else (reads, the transaction, the person links, the answer).
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "auth/accounts.h"
#include "auth/password.h"
#include "auth/session.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStaff = 1000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  veko::test::TempDir dir;
  auto conn = veko::db::open_database(dir.file("bench.sqlite"));
  if (!conn) {
    fmt::print(stderr, "open: {}\n", conn.error().message);
    return 1;
  }
  for (int i = 1; i <= kStaff; ++i)
    (void)conn->execute("INSERT INTO users(user_no,name,emp_id) VALUES(?1,?2,?3)", i,
                        fmt::format("員工{}", i), fmt::format("E{:05}", i));

  auto t0 = Clock::now();
  for (int i = 0; i < kStaff; ++i) {
    if (!veko::auth::hash_password(fmt::format("plain-password-{:04}", i))) return 1;
  }
  const double baseline = ms_since(t0);
  const long rss_before = peak_rss_kib();

  veko::auth::Session admin;
  admin.id = 1;
  admin.permissions = {"system"};
  t0 = Clock::now();
  auto created = veko::auth::create_logins_for_people(*conn, admin, {});
  const double measured = ms_since(t0);
  if (!created) {
    fmt::print(stderr, "create-for-people: {}\n", created.error().message);
    return 1;
  }
  const long rss_after = peak_rss_kib();
  fmt::print("{} plain hash_password calls: {:.0f} ms\n", kStaff, baseline);
  fmt::print("create-for-people for {} staff: {:.0f} ms, {} logins, peak RSS {:.1f} MiB (+{:.1f} MiB)\n",
             kStaff, measured, (*created)["created"].size(), rss_after / 1024.0,
             (rss_after - rss_before) / 1024.0);
  fmt::print("ratio create-for-people / plain hashing: {:.3f}\n", measured / baseline);
  return 0;
}
