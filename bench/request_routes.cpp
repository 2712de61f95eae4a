// What the request routes cost against the bare transactions underneath: the
// batch approval of 100 requests (each item its own connection and immediate
// transaction with the step checks, the decision, the history and the audit
// row) against 100 empty immediate transactions on the same disk in the same
// run. The ratio is batch time / empty transactions.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/temp_dir.h"
#include "web/routes/attendance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 100;
constexpr std::int64_t kApprover = 7;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Outings 1..100 of person 1 wait at one step assigned to account 7.
bool seed(veko::db::Connection& conn) {
  std::string sql = "BEGIN;INSERT INTO users(user_no,name) VALUES(1,'員工1'),(2,'主管');"
                    "INSERT INTO person_identity(id,user_no) VALUES(101,1),(102,2);"
                    "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(7,'mgr','x','viewer');"
                    "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(7,2,102);";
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

std::string batch_body() {
  nlohmann::json items = nlohmann::json::array();
  for (int id = 1; id <= kBatch; ++id) items.push_back({{"kind", "outing"}, {"id", id}});
  return nlohmann::json{{"items", items}}.dump();
}

}  // namespace

int main() {
  veko::test::TempDir dir;
  const std::string path = dir.file("bench.sqlite");
  auto conn = veko::db::open_database(path);
  if (!conn || !seed(*conn)) {
    fmt::print(stderr, "setup failed\n");
    return 1;
  }

  auto t0 = Clock::now();
  for (int i = 0; i < kBatch; ++i) {
    auto tx = veko::db::Transaction::begin(*conn, veko::db::TxMode::Immediate);
    if (!tx || !tx->commit()) {
      fmt::print(stderr, "empty transaction failed\n");
      return 1;
    }
  }
  const double baseline = ms_since(t0);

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
  if (!answer || answer->body.find(fmt::format("\"approved\":{}", kBatch)) == std::string::npos) {
    fmt::print(stderr, "batch review failed: {}\n", answer ? answer->body : "not handled");
    return 1;
  }
  fmt::print("{} empty immediate transactions: {:.1f} ms\n", kBatch, baseline);
  fmt::print("batch review of {} requests: {:.1f} ms\n", kBatch, measured);
  fmt::print("ratio batch review / empty transactions: {:.2f}\n", measured / baseline);
  return 0;
}
