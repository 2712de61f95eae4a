// The approver queue and the staff inbox over 5,000 pending requests of 2,000
// people with 200 approver accounts: build_request_queue and inbox_rows page 1
// against load_pending_requests alone (the baseline, ratio), a cached queue
// against a build (ratio), and the statements each runs at 1,000 and 5,000
// requests, which differ only by the 500-id batches.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "attendance_requests/queue_inbox.h"
#include "attendance_requests/queue_inbox_queue.h"
#include "attendance_requests/queue_inbox_rows.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// Person ids run from 1 to kPeople and double as user numbers, so the generated SQL can use one
// number for both.
constexpr int kPeople = 2000;
constexpr int kDepartments = 100;  // people 1..100 manage them, 101..200 approve in them
// Account ids equal the person ids they belong to: accounts 1 to 100 are the managers, 101 to 200
// the extra approvers.
constexpr int kApprovers = 200;
constexpr int kRuns = 7;
constexpr std::int64_t kApprover = 1;  // manager of department 1

// Global because the trace callback gets no context pointer. measure sets it to zero before each
// run.
int statements = 0;
// SQLite calls this when a prepared statement starts to run, not for each row, so a query with
// many rows still counts once.
int count_statement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

std::string people_sql() {
  std::string sql;
  for (int d = 1; d <= kDepartments; ++d)
    sql += fmt::format("INSERT INTO hr_departments(id,name,manager_user_no) VALUES({0},'d{0}',{0});", d);
  // Managers sit in their own department and the rest are spread in turn: person 101 goes to
  // department 2, 199 to 100 and 200 to 1. Each department ends up with 20 people.
  for (int p = 1; p <= kPeople; ++p)
    sql += fmt::format("INSERT INTO users(user_no,name,emp_id) VALUES({0},'員工{0}','E{0}');"
                       "INSERT INTO person_identity(id,user_no) VALUES({0},{0});"
                       "INSERT INTO hr_person_assignments(person_id,department_id,effective_from) "
                       "VALUES({0},{1},'2026-01-01');",
                       p, p <= kDepartments ? p : (p % kDepartments) + 1);
  for (int a = 1; a <= kApprovers; ++a)
    sql += fmt::format("INSERT INTO auth_accounts(id,username,password_hash,role) VALUES({0},'a{0}','x','viewer');"
                       "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES({0},{0},{0});",
                       a);
  // Account 101 approves in department 1 and account 200 in department 100, so every department
  // has a manager and one more approver.
  for (int a = 101; a <= kApprovers; ++a)
    sql += fmt::format("INSERT INTO hr_department_approvers(department_id,user_no) VALUES({},{});", a - 100, a);
  return sql;
}

// Leave, correction, overtime and leave again by turns; every tenth without
// steps, every seventh waiting at a staff step.
std::string requests_sql(int count) {
  std::string sql;
  for (int i = 0; i < count; ++i) {
    // People repeat after 2,000 requests. With 5,000 requests, persons 1 to 1,000 have three each
    // and the others two.
    const int person = i % kPeople + 1;
    // Days stay within 1 to 28. Requests of one person lie 2,000 apart, which keeps the kind but
    // moves the day: person 1 asks for the 1st, 13th and 25th, so the same kind never repeats on
    // one date.
    const std::string date = fmt::format("2026-03-{:02}", i % 28 + 1);
    std::string kind;
    // Remainders 0 and 3 both reach the default, so half of all requests are leave. The id i + 1
    // runs on across the three tables, leaving gaps in each.
    switch (i % 4) {
      case 1:
        kind = "correction";
        sql += fmt::format("INSERT INTO attendance_corrections(id,user_no,person_id,work_date,punch_date,punch_time,"
                           "punch_kind,reason,created_by) VALUES({0},{1},{1},'{2}','{2}','09:00','in','忘記',{1});",
                           i + 1, person, date);
        break;
      case 2:
        kind = "overtime";
        sql += fmt::format("INSERT INTO attendance_overtime_requests(id,user_no,person_id,work_date,start_time,"
                           "end_time,reason,requested_by) VALUES({0},{1},{1},'{2}','18:00','20:00','趕工',{1});",
                           i + 1, person, date);
        break;
      default:
        kind = "leave";
        sql += fmt::format("INSERT INTO attendance_leave_requests(id,user_no,person_id,leave_type,start_date,end_date,"
                           "reason,requested_by) VALUES({0},{1},{1},'personal','{2}','{2}','家事',{1});"
                           "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units) "
                           "VALUES({0},{1},'personal','{2}',1);",
                           i + 1, person, date);
    }
    // The request row is already written at this point, so skipping here leaves a pending request
    // without any step. This wins over the staff rule: i = 69 meets both and gets no step.
    if (i % 10 == 9) continue;
    const bool staff = i % 7 == 6;
    sql += fmt::format("INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,status,"
                       "activated_at) VALUES('{0}',{1},1,'{2}','{3}','active','2026-03-01 09:00:00');",
                       kind, i + 1, staff ? "考勤人員審核" : "主管審核", staff ? "staff" : "manager");
  }
  return sql;
}

// The time is the best of all runs, while the statement count is that of the last run alone.
struct Timed {
  double best_ms = 0;
  int statements = 0;
};

Timed measure(const std::function<bool()>& run) {
  // Starts above any real time, so the first run always replaces it.
  Timed t{1e300, 0};
  for (int r = 0; r < kRuns; ++r) {
    statements = 0;
    const auto t0 = Clock::now();
    // A failed run ends the program, because its short time would otherwise look like the best
    // one.
    if (!run()) std::exit(1);
    t.best_ms = std::min(t.best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t.statements = statements;
  }
  return t;
}

// Takes the result by reference and keeps only success or failure. The result is a temporary in
// most callers, so freeing it falls inside the timed run.
template <class R>
bool ok(const R& r, const char* what) {
  if (!r) fmt::print(stderr, "{}: {}\n", what, r.error().message);
  return static_cast<bool>(r);
}

struct Figures {
  Timed load, queue, inbox, cached;
  std::size_t items = 0;
};

// Each size gets its own new database, so the 1,000 requests do not mix with the 5,000. The
// connection is declared after the directory and is therefore closed first.
Figures run_size(int requests) {
  veko::test::TempDir dir;
  auto conn = veko::db::open_database(dir.file("bench.sqlite"));
  if (!conn || !conn->exec_script("BEGIN;" + people_sql() + requests_sql(requests) + "COMMIT;")) {
    fmt::print(stderr, "setup failed\n");
    std::exit(1);
  }
  // Tracing starts only after the set-up script, and only on this connection, so the inserts are
  // not counted.
  sqlite3_trace_v2(conn->raw(), SQLITE_TRACE_STMT, count_statement, nullptr);
  Figures f;
  f.load = measure([&] { return ok(veko::requests::load_pending_requests(*conn), "load_pending_requests"); });
  f.queue = measure([&] {
    auto q = veko::requests::build_request_queue(*conn, kApprover, 2);
    // Stored again on each run; the data does not change between runs, so the last value stands
    // for all.
    if (q) f.items = q->items.size();
    return ok(q, "build_request_queue");
  });
  f.inbox = measure([&] { return ok(veko::requests::inbox_rows(*conn, {}), "inbox_rows"); });
  // An untimed first call builds the queue, so the runs below measure the cached path and not the
  // build.
  if (!ok(veko::requests::cached_request_queue(*conn, kApprover), "cached_request_queue")) std::exit(1);
  f.cached = measure([&] { return ok(veko::requests::cached_request_queue(*conn, kApprover), "cached"); });
  return f;
}

}  // namespace

int main() {
  // The small size is used only for its statement counts; all printed times come from the large
  // one.
  const Figures small = run_size(1000);
  const Figures large = run_size(5000);
  fmt::print("{} people, {} approvers; the queue of account {} ({} items at 5,000 requests)\n", kPeople, kApprovers,
             kApprover, large.items);
  fmt::print("load_pending_requests, 5,000 requests: {:.2f} ms\n", large.load.best_ms);
  fmt::print("build_request_queue: {:.2f} ms, ratio against the load alone: {:.2f}\n", large.queue.best_ms,
             large.queue.best_ms / large.load.best_ms);
  fmt::print("inbox_rows page 1: {:.2f} ms, ratio against the load alone: {:.2f}\n", large.inbox.best_ms,
             large.inbox.best_ms / large.load.best_ms);
  fmt::print("cached queue: {:.4f} ms, ratio cached / build: {:.2e}\n", large.cached.best_ms,
             large.cached.best_ms / large.queue.best_ms);
  // A query that takes all ids in batches of 500 runs 2 times for 1,000 requests and 10 times for
  // 5,000. Growth far beyond that would point to a query per request.
  fmt::print("statements at 1,000 / 5,000 requests: build_request_queue {} / {}, inbox_rows {} / {}, cached {} / {}\n",
             small.queue.statements, large.queue.statements, small.inbox.statements, large.inbox.statements,
             small.cached.statements, large.cached.statements);
  return 0;
}
