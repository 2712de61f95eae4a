// Who approves everybody: approval_team_map for 5,000 people and 200 approver
// accounts through the graph's nine queries, against approvers_for_person asked
// once per person on the same database (the baseline), with the statements each
// side ran. The ratio is graph time / per-person time.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "attendance_requests/approver_graph.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// User numbers run from 1 to this value; the include and override rows in build reach up to 4619
// and must stay within it.
constexpr int kPeople = 5000;
constexpr int kDepartments = 100;  // ten top departments with nine below each
constexpr int kApprovers = 200;    // people 1..200 hold accounts 1..200

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The trace callback adds to this for every statement; main resets it before each side and saves
// the first count.
int statements = 0;
int count_statement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

bool build(veko::db::Connection& conn) {
  std::string sql = "BEGIN;";
  for (int d = 1; d <= kDepartments; ++d) {
    // Departments 1 to 10 have no parent. The others hang below them by remainder: 11 gets (11 -
    // 1) % 10 + 1 = 1, and 20 gets 10.
    const bool top = d <= 10;
    // Managers are people 1..100, one per department.
    sql += fmt::format("INSERT INTO hr_departments(id,name,parent_id,manager_user_no) VALUES({},'d{}',{},{});", d, d,
                       top ? std::string("NULL") : std::to_string((d - 1) % 10 + 1), d);
  }
  // The first 100 people sit in the department they manage. The others follow the remainder, 101
  // going to department 2 and 200 to department 1, which makes 50 people in each.
  for (int p = 1; p <= kPeople; ++p) {
    sql += fmt::format("INSERT INTO users(user_no,name) VALUES({0},'員工{0}');"
                       "INSERT INTO person_identity(id,user_no) VALUES({0},{0});"
                       "INSERT INTO hr_person_assignments(person_id,department_id,effective_from) "
                       "VALUES({0},{1},'2026-01-01');",
                       p, p <= kDepartments ? p : (p % kDepartments) + 1);
  }
  for (int a = 1; a <= kApprovers; ++a)
    sql += fmt::format("INSERT INTO auth_accounts(id,username,password_hash,role) VALUES({0},'a{0}','x','viewer');"
                       "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES({0},{0},{0});",
                       a);
  // People 101..200 approve as department approvers, includes and overrides.
  for (int a = 101; a <= 150; ++a)
    sql += fmt::format("INSERT INTO hr_department_approvers(department_id,user_no) VALUES({},{});", a - 100, a);
  // Each account gets its own block of 20 people: 151 has 4020 to 4039 and 180 has 4600 to 4619.
  // Every fourth row, from k = 0, is an exclude, so a block holds 5 excludes and 15 includes.
  for (int a = 151; a <= 180; ++a)
    for (int k = 0; k < 20; ++k)
      sql += fmt::format("INSERT INTO approval_people(account_id,user_no,mode) VALUES({},{},'{}');", a,
                         1000 + a * 20 + k, k % 4 == 0 ? "exclude" : "include");
  // Overrides fall on people 4181 to 4200, who also have include or exclude rows of accounts 159
  // and 160, so both kinds of rule meet on the same person.
  for (int a = 181; a <= 200; ++a)
    sql += fmt::format("INSERT INTO approval_overrides(user_no,account_id) VALUES({},{});", 4000 + a, a);
  sql += "COMMIT;";
  return static_cast<bool>(conn.exec_script(sql));
}

}  // namespace

int main() {
  veko::test::TempDir dir;
  auto conn = veko::db::open_database(dir.file("bench.sqlite"));
  if (!conn || !build(*conn)) {
    fmt::print(stderr, "setup failed\n");
    return 1;
  }
  // Set after build, which keeps the inserts out of both counts.
  sqlite3_trace_v2(conn->raw(), SQLITE_TRACE_STMT, count_statement, nullptr);

  statements = 0;
  auto t0 = Clock::now();
  std::size_t links = 0;
  for (int p = 1; p <= kPeople; ++p) {
    auto a = veko::requests::approvers_for_person(*conn, p);
    if (!a) {
      fmt::print(stderr, "approvers_for_person: {}\n", a.error().message);
      return 1;
    }
    // Summed so that the result of the per-person side can be held against the graph's.
    links += a->size();
  }
  const double baseline = ms_since(t0);
  const int baseline_statements = statements;

  statements = 0;
  t0 = Clock::now();
  auto team = veko::requests::approval_team_map(*conn);
  const double measured = ms_since(t0);
  if (!team) {
    fmt::print(stderr, "approval_team_map: {}\n", team.error().message);
    return 1;
  }
  std::size_t graph_links = 0;
  for (const auto& [_, accounts] : *team) graph_links += accounts.size();
  // Both forms must yield the same total of person-approver links, or no timing is printed.
  if (graph_links != links) {
    fmt::print(stderr, "the two forms disagree: {} against {} links\n", graph_links, links);
    return 1;
  }
  fmt::print("approvers_for_person for {} people: {:.1f} ms, {} statements, {} approver links\n", kPeople, baseline,
             baseline_statements, links);
  fmt::print("approval_team_map for {} people and {} approvers: {:.1f} ms, {} statements\n", kPeople, kApprovers,
             measured, statements);
  // Below 1 the graph is faster; 50 ms against 5,000 ms prints 0.0100.
  fmt::print("ratio approval_team_map / per person: {:.4f}\n", measured / baseline);
  return 0;
}
