// The waiting line of a request list: pending_step_label for each of 500
// pending overtime requests (ten departments, two-level default flow) against
// one plain query of the same rows (the baseline), with the statements each
// side ran. The ratio is label time / plain query time.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "approval_flow_rules/approval_flow_rules.h"
#include "attendance_requests/queue_inbox.h"
#include "db/open.h"
#include "db/request_workflows.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// Also the exact number of labels main insists on before it prints a ratio.
constexpr int kRequests = 500;
constexpr int kDepartments = 10;  // person d manages department d and holds account d

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Shared by the trace callback and main, which sets it to zero before each side and copies the
// baseline's count before the second side starts.
int statements = 0;
int count_statement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

// Works in three steps whose order matters: the rows, then the system workflows, then one started
// approval per request, since an approval needs its request row to be there. Any failure returns
// false.
bool build(veko::db::Connection& conn) {
  std::string sql = "BEGIN;";
  for (int d = 1; d <= kDepartments; ++d)
    sql += fmt::format("INSERT INTO hr_departments(id,name,manager_user_no) VALUES({0},'d{0}',{0});"
                       "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES({0},'a{0}','x','viewer');"
                       "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES({0},{0},{0});",
                       d);
  // People 1 to 10 are the managers and 11 to 510 the requesters.
  const int people = kDepartments + kRequests;
  // Managers sit in their own department; the rest are spread by remainder, so person 11 goes to
  // 11 % 10 + 1 = 2 and person 20 to 1. That gives each department 50 requesters.
  for (int p = 1; p <= people; ++p)
    sql += fmt::format("INSERT INTO users(user_no,name) VALUES({0},'員工{0}');"
                       "INSERT INTO person_identity(id,user_no) VALUES({0},{0});"
                       "INSERT INTO hr_person_assignments(person_id,department_id,effective_from) "
                       "VALUES({0},{1},'2026-01-01');",
                       p, p <= kDepartments ? p : p % kDepartments + 1);
  // Account 900 gets the attendance permission through group 901 and is the requested_by of every
  // request. Its id lies clear of the managers' accounts 1 to 10.
  sql += "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(900,'staff','x','admin');"
         "INSERT INTO auth_groups(id,name) VALUES(901,'考勤');"
         "INSERT INTO auth_group_permissions(group_id,permission) VALUES(901,'attendance');"
         "INSERT INTO auth_account_groups(account_id,group_id) VALUES(900,901);";
  // Request i belongs to person 10 + i, so nobody has two. The day i % 28 + 1 stays within 1 to
  // 28: request 27 falls on the 28th and request 28 on the 1st.
  for (int i = 1; i <= kRequests; ++i)
    sql += fmt::format("INSERT INTO attendance_overtime_requests(id,user_no,work_date,start_time,end_time,reason,"
                       "requested_by) VALUES({},{},'2026-03-{:02}','18:00','20:00','月底結帳',900);",
                       i, kDepartments + i, i % 28 + 1);
  // The script has to commit its own BEGIN here, because SQLite does not nest transactions and
  // another one is opened below.
  if (!conn.exec_script(sql + "COMMIT;")) return false;
  if (!veko::db::ensure_system_workflows(conn)) return false;
  auto tx = veko::db::Transaction::begin(conn, veko::db::TxMode::Immediate);
  if (!tx) return false;
  for (int i = 1; i <= kRequests; ++i)
    if (!veko::approval::start_request_approval(conn, "overtime", i)) return false;
  return static_cast<bool>(tx->commit());
}

}  // namespace

int main() {
  veko::test::TempDir dir;
  auto conn = veko::db::open_database(dir.file("bench.sqlite"));
  if (!conn || !build(*conn)) {
    fmt::print(stderr, "setup failed\n");
    return 1;
  }
  // Attached only after build, so the setup statements are not counted.
  sqlite3_trace_v2(conn->raw(), SQLITE_TRACE_STMT, count_statement, nullptr);

  statements = 0;
  auto t0 = Clock::now();
  std::vector<std::int64_t> ids;
  {
    // The ids collected here drive the label loop, so both sides cover the same rows. The
    // enclosing scope destroys the statement before the second measurement.
    auto st = conn->prepare("SELECT o.id,o.user_no,o.work_date,o.start_time,o.end_time,o.status,o.stage FROM "
                            "attendance_overtime_requests o WHERE o.status='pending' ORDER BY o.id");
    if (!st || !st->each_row([&](veko::db::Statement& r) { ids.push_back(r.int64(0)); })) {
      fmt::print(stderr, "plain query failed\n");
      return 1;
    }
  }
  const double baseline = ms_since(t0);
  const int baseline_statements = statements;

  statements = 0;
  t0 = Clock::now();
  std::size_t labelled = 0;
  for (auto id : ids) {
    auto label = veko::requests::pending_step_label(*conn, "overtime", id);
    if (!label) {
      fmt::print(stderr, "pending_step_label: {}\n", label.error().message);
      return 1;
    }
    // A call can succeed and still carry no label; only those with one are counted, and the check
    // below then rejects the run.
    labelled += label->has_value();
  }
  const double measured = ms_since(t0);
  // A ratio is printed only if all 500 requests were found pending and each got a label; otherwise
  // the two times would cover different work.
  if (labelled != ids.size() || ids.size() != static_cast<std::size_t>(kRequests)) {
    fmt::print(stderr, "{} labels for {} rows\n", labelled, ids.size());
    return 1;
  }
  fmt::print("plain query of {} pending requests: {:.2f} ms, {} statements\n", ids.size(), baseline,
             baseline_statements);
  // Statements are divided by the rows, so 1,500 statements for 500 requests would print 3.0 a
  // row.
  fmt::print("pending_step_label for {} requests: {:.1f} ms, {} statements ({:.1f} a row)\n", ids.size(), measured,
             statements, static_cast<double>(statements) / static_cast<double>(ids.size()));
  fmt::print("ratio pending_step_label / plain query: {:.1f}\n", measured / baseline);
  return 0;
}
