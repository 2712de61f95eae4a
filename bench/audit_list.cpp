// The audit list over 1,000,000 rows, one in ten a sign-in: a page of 500
// sign-ins near the start and 100,000 rows in, and a page of everything, against
// the same pages read by one plain statement with every filter written as
// `(?='' OR ...)`, the shape no index can serve. Both run in the same process.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "auth/audit_log.h"
#include "db/open.h"
#include "process_stats.h"
#include "support/temp_dir.h"

using namespace veko;
using bench::ms_per_call;

namespace {

constexpr int kRows = 1'000'000;

void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench audit_list: {} failed\n", what);
  std::exit(1);
}

void fill(db::Connection& conn) {
  fail_if(!conn.exec_script(fmt::format(
              "BEGIN;"
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<{0}) "
              "INSERT INTO auth_audit(actor_id,action,target,outcome,created_at) "
              "SELECT NULL,CASE WHEN i%10=0 THEN 'login' ELSE 'request' END,"
              "'GET /api/roveva/log?page='||i,'ok',"
              "datetime('2026-01-01','+'||(i*25)||' seconds') FROM n;"
              "COMMIT;",
              kRows - 1)),
          "fill");
}

// The former statement: one text for every filter, each test written beside `?=''`.
constexpr const char* kPlain =
    "SELECT a.id,COALESCE(a.created_at,''),'系統',a.action,a.target,a.outcome FROM auth_audit a "
    "WHERE (?1='' OR a.action=?1) AND (?2='' OR a.created_at>=?2) "
    "AND (?3='' OR a.created_at<date(?3,'+1 day')) "
    "AND (?4='' OR a.action LIKE ?5 OR a.target LIKE ?5) ORDER BY a.id DESC LIMIT ?6 OFFSET ?7";

std::size_t plain_page(db::Connection& conn, const auth::AuditQuery& q) {
  auto st = conn.prepare(kPlain);
  fail_if(!st, "prepare");
  st->bind_all(q.action, q.from, q.to, q.search, std::string(), static_cast<std::int64_t>(q.limit),
               static_cast<std::int64_t>(q.offset));
  std::size_t n = 0;
  fail_if(!st->each_row([&](db::Statement&) { ++n; }), "plain page");
  return n;
}

}  // namespace

int main() {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("veko.sqlite"));
  fail_if(!conn, "open");
  fill(*conn);

  struct Case {
    const char* name;
    auth::AuditQuery query;
  } cases[] = {{"sign-ins, first page  ", {.action = "login", .limit = 500, .offset = 0}},
               {"sign-ins, 100,000 in  ", {.action = "login", .limit = 500, .offset = 99'500}},
               {"everything, 100,000 in", {.limit = 500, .offset = 99'500}}};
  fmt::print("{} audit rows, pages of 500\n", kRows);
  for (const auto& c : cases) {
    const double now = ms_per_call(10, [&] {
      auto r = auth::list_audit(*conn, c.query);
      fail_if(!r || r->size() != 500, "list page");
    });
    const double plain =
        ms_per_call(3, [&] { fail_if(plain_page(*conn, c.query) != 500, "plain page"); });
    fmt::print("{}  list {:>8.2f} ms   plain {:>8.2f} ms   ratio plain / list {:>6.1f}x\n", c.name,
               now, plain, plain / now);
  }
  return 0;
}
