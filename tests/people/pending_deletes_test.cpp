// Batch deletion with its undo window and the pending-delete worker pass, on the
// fake clock, through the real local router on a loopback listener.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "db/open.h"
#include "people/person_delete.h"
#include "support/fake_clock.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "people/people_db.h"

namespace veko {
namespace {

using nlohmann::json;

// Moves time by hand: a batch delete queues people with a due time, fake_.advance() goes up to or
// past it, and worker_pass() runs the deletion over its own connection to the server's database.
// The clock members come before server_, so they are built before the server and destroyed after
// it.
class PendingDeletes : public ::testing::Test {
 protected:
  test::FakeClock fake_;
  ScopedClock scoped_{fake_};
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  void SetUp() override {
    exec("INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all')");
    for (int n : {21, 22, 23}) {
      json r = post("/api/user/save",
                    fmt::format("user_no={}&name=人{}&roveva_mode=1&zone=0&group_id=7", n, n));
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
  }
  db::Connection db() { return test::open_server_db(server_.database_path()); }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  std::string one(const std::string& sql) { return test::server_value(server_.database_path(), sql); }
  json post(std::string_view path, std::string_view form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // A failed ASSERT_TRUE ends this helper, not the calling test; the failure is recorded and the
  // test goes on.
  void worker_pass() {
    auto c = db();
    auto r = people::run_pending_deletes_once(c);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::string users() {
    return one("SELECT group_concat(user_no) FROM (SELECT user_no FROM users ORDER BY user_no)");
  }
};

TEST_F(PendingDeletes, UndoBeforeTheDueTimeDeletesNobody) {
  // The blank entry, the unknown 99 and the second 21 fall away. The answer already says deleted,
  // while the user rows stay until a pass at or after the due time.
  json batch = post("/api/users/batch-delete", "user_nos=21, 22,,99,21");
  ASSERT_EQ(batch.value("ok", false), true) << batch.dump();
  EXPECT_EQ(batch.value("msg", ""), "已刪除 2 位");
  EXPECT_EQ(batch["user_nos"], json::parse("[21,22]"))
      << "unknown and repeated numbers are not queued";
  EXPECT_EQ(batch.value("seconds", 0), 10);
  fake_.advance(std::chrono::seconds(9));
  worker_pass();
  EXPECT_EQ(users(), "21,22,23") << "not due yet";
  json undo = post("/api/users/batch-delete/undo", "token=" + batch.value("token", ""));
  EXPECT_EQ(undo.value("msg", ""), "已復原 2 位");
  // 9 + 5 = 14 seconds is past the 10 second window, so without the undo this pass would delete
  // #21 and #22.
  fake_.advance(std::chrono::seconds(5));
  worker_pass();
  EXPECT_EQ(users(), "21,22,23");
  EXPECT_EQ(one("SELECT outcome FROM auth_audit WHERE action='user_delete_batch_undo'"),
            "restored");
}

TEST_F(PendingDeletes, AWorkerPassPastTheDueTimeDeletesAndTheUndoComesTooLate) {
  json batch = post("/api/users/batch-delete", "user_nos=21,22");
  // Exactly 10 seconds is already due, while 9 seconds in the test above is not.
  fake_.advance(std::chrono::seconds(10));
  worker_pass();
  EXPECT_EQ(users(), "23");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_user_deletes"), "0");
  // One audit row per deleted person, with the name as its outcome.
  EXPECT_EQ(one("SELECT group_concat(outcome) FROM (SELECT outcome FROM auth_audit WHERE "
                "action='user_delete_batch' ORDER BY id)"),
            "人21,人22");
  json undo = post("/api/users/batch-delete/undo", "token=" + batch.value("token", ""));
  EXPECT_EQ(undo.value("ok", true), false);
  EXPECT_EQ(undo.value("msg", ""), "已經刪除，無法復原");
}

TEST_F(PendingDeletes, RunningFingerprintKeepsTheRowAndPayrollIsAuditedAsRefused) {
  ASSERT_EQ(post("/api/users/batch-delete", "user_nos=21,22").value("ok", false), true);
  // Added after the batch was queued, because the batch route itself refuses people with payroll
  // history. The worker has to find both obstacles at the due time.
  exec(
      "INSERT INTO fingerprint_job_items(job_id,user_no,target_device,state) "
      "VALUES(1,21,'127.0.0.2:1621@1','running');"
      "INSERT INTO payroll_month_overrides(user_no,month,updated_by) VALUES(22,'2026-12','boss')");
  fake_.advance(std::chrono::seconds(11));
  worker_pass();
  EXPECT_EQ(users(), "21,22,23");
  // #21 stays queued while the job runs. #22 leaves the queue without being deleted, so later
  // passes don't try it again.
  EXPECT_EQ(one("SELECT group_concat(user_no) FROM pending_user_deletes"), "21");
  EXPECT_EQ(one("SELECT target||' '||outcome FROM auth_audit WHERE action='user_delete_batch'"),
            "#22 refused: #22 "
            "有薪資當月例外，刪除會讓薪資歷史對不上；請改把在職狀態設為「離職」（不會再出現在排班與"
            "試算）");

  // The clock stays put: #21 is already past due, and the next pass deletes that person once the
  // job is done.
  exec("UPDATE fingerprint_job_items SET state='done'");
  worker_pass();
  EXPECT_EQ(users(), "22,23");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_user_deletes"), "0");
}

TEST_F(PendingDeletes, TwoBatchesOfTheSameInstantAreUndoneApart) {
  // The fake clock doesn't move between the two calls, so the token can't come from the time
  // alone; with a shared token one undo would restore both.
  json a = post("/api/users/batch-delete", "user_nos=21");
  json b = post("/api/users/batch-delete", "user_nos=22");
  ASSERT_NE(a.value("token", ""), b.value("token", ""));
  EXPECT_EQ(post("/api/users/batch-delete/undo", "token=" + a.value("token", "")).value("msg", ""),
            "已復原 1 位");
  EXPECT_EQ(one("SELECT group_concat(user_no) FROM pending_user_deletes"), "22");
}

TEST_F(PendingDeletes, BatchWithPayrollHistoryQueuesNobody) {
  exec("INSERT INTO payroll_month_overrides(user_no,month,updated_by) VALUES(23,'2026-12','boss')");
  // One person with payroll history stops the whole batch, so #21 isn't queued either.
  json r = post("/api/users/batch-delete", "user_nos=21,23");
  EXPECT_EQ(r.value("ok", true), false);
  EXPECT_EQ(r.value("msg", ""),
            "#23 "
            "有薪資當月例外，刪除會讓薪資歷史對不上；請改把在職狀態設為「離職」（不會再出現在排班與"
            "試算）");
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_user_deletes"), "0");
  // A missing field, an empty one and a list without an existing person get the same text; there
  // is no #1 here, and x is no number.
  for (const char* bad : {"", "user_nos=", "user_nos=1,x"})
    EXPECT_EQ(post("/api/users/batch-delete", bad).value("msg", ""), "沒有選取人員") << bad;
}

}  // namespace
}  // namespace veko
