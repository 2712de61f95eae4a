// What the request routes cost against the bare transactions underneath, on
// the same disk in the same run: the batch approval of 100 requests (each item
// its own immediate transaction with the step checks, the decision, the
// history and the audit row) against 100 empty immediate transactions, and the
// overtime import apply of 2,000 lines (every line checked, then written under
// one batch code) against 2,000 plain inserts in one transaction.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/temp_dir.h"
#include "web/routes/attendance.h"

namespace {

using Clock = std::chrono::steady_clock;
// One value drives the seeded outings, the empty transactions, the ids in the request body and the
// expected "approved" count, so the two timings stay comparable when it changes.
constexpr int kBatch = 100;
// seed() writes this account into auth_accounts as a literal 7, so changing it here alone leaves
// the steps assigned to an account that has no row.
constexpr std::int64_t kApprover = 7;
// Keep this at no more than 28 times kImportPeople: import_csv() turns the quotient into a day of
// February 2027. Now 2000 / 100 gives days 1 to 20.
constexpr int kImportLines = 2000;
constexpr int kImportPeople = 100;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Outings 1..100 of person 1 wait at one step assigned to account 7.
bool seed(veko::db::Connection& conn) {
  // Accounts, people and identities go in before the outings that name them. Ids 7, 2 and 102 come
  // back in the session that main() builds, and must match it.
  std::string sql = "BEGIN;INSERT INTO users(user_no,name) VALUES(1,'員工1'),(2,'主管');"
                    "INSERT INTO person_identity(id,user_no) VALUES(101,1),(102,2);"
                    "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(7,'mgr','x','viewer');"
                    "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(7,2,102);";
  // The loop id serves as both outing id and request_id, so batch_body() can address the requests
  // as 1 to kBatch without reading anything back.
  for (int id = 1; id <= kBatch; ++id)
    sql += fmt::format(
        "INSERT INTO attendance_personal_outings(id,user_no,person_id,work_date,out_at,status) "
        "VALUES({0},1,101,'2027-01-04','2027-01-04 10:00','pending');"
        "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,assignee_account_id,"
        "status) VALUES('outing',{0},1,'主管審核','manager',{1},'active');",
        id, kApprover);
  sql += "COMMIT;";
  return static_cast<bool>(conn.exec_script(sql));
}

// People 1001..1100 (E1001..) in service; 20 evening spans each in 2027-02.
std::string import_csv() {
  std::string csv;
  for (int i = 0; i < kImportLines; ++i)
    csv += fmt::format("E{},2027-02-{:02},18:00,20:00,月底結帳\n", 1001 + i % kImportPeople, 1 + i / kImportPeople);
  return csv;
}

// Runs after the batch review is timed, so these rows don't weigh on it. Numbers from 1001 up
// avoid users 1 and 2 and identities 101 and 102, and emp_id has the same E-number form as the
// CSV.
bool seed_import_people(veko::db::Connection& conn) {
  std::string sql = "BEGIN;";
  for (int p = 1001; p < 1001 + kImportPeople; ++p)
    sql += fmt::format("INSERT INTO users(user_no,name,emp_id) VALUES({0},'員工{0}','E{0}');"
                       "INSERT INTO person_identity(id,user_no) VALUES({0},{0});",
                       p);
  // The baseline table declares no key, index or constraint, so plain_inserts() pays for little
  // more than the rows themselves.
  sql += "CREATE TABLE bench_plain(user_no INTEGER,work_date TEXT,start_time TEXT,end_time TEXT,reason TEXT);COMMIT;";
  return static_cast<bool>(conn.exec_script(sql));
}

// Writes the same people, days and times as import_csv(), with begin and commit inside the timed
// span. Returns -1 on any failure, which cannot be mistaken for a duration; main() tests for it.
double plain_inserts(veko::db::Connection& conn) {
  const auto t0 = Clock::now();
  auto tx = veko::db::Transaction::begin(conn, veko::db::TxMode::Immediate);
  if (!tx) return -1;
  for (int i = 0; i < kImportLines; ++i)
    if (!conn.execute("INSERT INTO bench_plain VALUES(?1,?2,'18:00','20:00','月底結帳')", 1001 + i % kImportPeople,
                      fmt::format("2027-02-{:02}", 1 + i / kImportPeople)))
      return -1;
  if (!tx->commit()) return -1;
  return ms_since(t0);
}

// Produces {"items":[{"id":1,"kind":"outing"},...]} with one entry for each seeded outing.
std::string batch_body() {
  nlohmann::json items = nlohmann::json::array();
  for (int id = 1; id <= kBatch; ++id) items.push_back({{"kind", "outing"}, {"id", id}});
  return nlohmann::json{{"items", items}}.dump();
}

}  // namespace

int main() {
  // Declared before the connection, so the connection is destroyed first and the directory object
  // outlives it.
  veko::test::TempDir dir;
  const std::string path = dir.file("bench.sqlite");
  auto conn = veko::db::open_database(path);
  if (!conn || !seed(*conn)) {
    fmt::print(stderr, "setup failed\n");
    return 1;
  }

  auto t0 = Clock::now();
  // Nothing runs between begin and commit, so the loop measures only the cost of opening and
  // closing a transaction, once per request in the batch.
  for (int i = 0; i < kBatch; ++i) {
    auto tx = veko::db::Transaction::begin(*conn, veko::db::TxMode::Immediate);
    if (!tx || !tx->commit()) {
      fmt::print(stderr, "empty transaction failed\n");
      return 1;
    }
  }
  const double baseline = ms_since(t0);

  // The identity has to agree with seed(): the steps are assigned to account 7, which is tied to
  // user 2 and identity 102. No permissions are set for the batch review.
  veko::auth::Session session;
  session.id = kApprover;
  session.username = "mgr";
  session.person_user_no = 2;
  session.person_id = 102;
  const veko::web::Headers headers;
  const veko::db::FeatureModules modules;
  const std::string body = batch_body();
  const veko::web::ApiRequest request{path, "POST", "/api/attendance/manager/review/batch", "",
                                      "/api/attendance/manager/review/batch", body, body, headers, *conn, session,
                                      modules, false, std::nullopt};
  t0 = Clock::now();
  auto answer = veko::web::attendance_api(request);
  const double measured = ms_since(t0);
  // An answer alone doesn't show that every item went through, so the body must report the full
  // count. Without this a batch that refused items early would pass as a fast one.
  if (!answer || answer->body.find(fmt::format("\"approved\":{}", kBatch)) == std::string::npos) {
    fmt::print(stderr, "batch review failed: {}\n", answer ? answer->body : "not handled");
    return 1;
  }
  fmt::print("{} empty immediate transactions: {:.1f} ms\n", kBatch, baseline);
  fmt::print("batch review of {} requests: {:.1f} ms\n", kBatch, measured);
  fmt::print("ratio batch review / empty transactions: {:.2f}\n", measured / baseline);

  // Set before the import request is built; the review above ran without it.
  session.permissions = {"attendance"};
  if (!seed_import_people(*conn)) {
    fmt::print(stderr, "import setup failed\n");
    return 1;
  }
  const double plain = plain_inserts(*conn);
  std::string form = "csv=";
  // Only line breaks are escaped, since the generated text has no '&', '%' or '+' that would upset
  // form decoding. Copying byte by byte keeps the multi-byte reason text intact.
  for (char c : import_csv()) form += c == '\n' ? std::string("%0A") : std::string(1, c);
  const veko::web::ApiRequest import{path, "POST", "/api/attendance/overtime/import/apply", "",
                                     "/api/attendance/overtime/import/apply", form, form, headers, *conn, session,
                                     modules, false, std::nullopt};
  t0 = Clock::now();
  answer = veko::web::attendance_api(import);
  const double applied = ms_since(t0);
  // The -1 of plain_inserts() is caught here too, before it could reach the ratio as a negative
  // time.
  if (plain < 0 || !answer || answer->body.find(fmt::format("\"count\":{}", kImportLines)) == std::string::npos) {
    fmt::print(stderr, "import apply failed: {}\n", answer ? answer->body : "not handled");
    return 1;
  }
  fmt::print("{} plain inserts in one transaction: {:.1f} ms\n", kImportLines, plain);
  fmt::print("overtime import apply of {} lines: {:.1f} ms\n", kImportLines, applied);
  fmt::print("ratio import apply / plain inserts: {:.2f}\n", applied / plain);
  return 0;
}
