/*
 * Checks who is told what when a request changes, first as computed messages and then as real
 * deliveries. The RequestPush tests seed an approval database, set steps or a status, and compare
 * what request_push_messages builds from the rows as they stand at that moment.
 * RequestPushDelivered points the subscriptions at the loopback push service, queues by database
 * path and reads back the decrypted payloads. The rows must therefore be in place before each
 * call.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "approval_flow_rules/approval_seed.h"
#include "push_fixture.h"
#include "web_push/request_push.h"

namespace veko::web_push {
namespace {

// Person 1 (account 10) files; department 1 is managed by person 2 (account 20,
// also attendance staff); account 90 is attendance staff and reads English.
class RequestPush : public test::ApprovalDb {
 protected:
  void SetUp() override {
    ApprovalDb::SetUp();
    department(1, 2);
    person(1, 1);
    person(2, 1);
    account(10, 1);
    account(20, 2, true);
    account(90, {}, true);
    // Account 999 has no part in the flow. Its row is there because no messages are built while
    // the subscription table is empty, and these tests look at messages, not deliveries.
    sql("INSERT INTO auth_account_prefs(account_id,key,value) VALUES(90,'lang','en');"
        "INSERT INTO auth_push_subscriptions(account_id,endpoint,p256dh,auth) VALUES(999,'https://x.example/1','a','b');");
    leave(1, 1, 10);
    // The queue is handed only this path, so it has to name the file behind conn.
    db_path = dir.file("a.db");
  }
  std::vector<PushMessage> messages(std::int64_t actor, std::string_view kind = "leave", std::int64_t id = 1) {
    return request_push_messages(*conn, db_path, kind, id, actor);
  }
  void status(const char* s) {
    ASSERT_TRUE(conn->execute("UPDATE attendance_leave_requests SET status=?1 WHERE id=1", std::string_view(s)));
  }
  std::string db_path;
};

TEST_F(RequestPush, PendingStaffStepRemindsEachApproverInTheirLanguage) {
  // The blanks around the step name are deliberate: the body must show it trimmed.
  steps("leave", 1, {{" 人資覆核 ", "staff"}});
  const auto m = messages(10);
  // One message per language, because the wording differs: account 20 has no preference and gets
  // Chinese, account 90 gets English. The step name itself is not translated.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].accounts, std::vector<std::int64_t>{20});
  EXPECT_EQ(m[0].title, "待簽核提醒");
  EXPECT_EQ(m[0].body, "您有 1 筆請假申請待簽核（人資覆核）");
  EXPECT_EQ(m[1].accounts, std::vector<std::int64_t>{90});
  EXPECT_EQ(m[1].title, "Approval Required");
  EXPECT_EQ(m[1].body, "1 leave request awaiting your approval (人資覆核)");
  for (const auto& x : m) {
    EXPECT_EQ(x.url, "/#attendance/requests");
    // The tag is made of the kind, the request id and the step number.
    EXPECT_EQ(x.tag, "veko-apv-leave-1-s1");
    EXPECT_EQ(x.db_path, db_path);
  }
  // The approver who acted hears nothing of their own step.
  const auto own = messages(20);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].accounts, std::vector<std::int64_t>{90});
}

TEST_F(RequestPush, ManagerStepLeadsToTheSelfServiceApprovals) {
  // A step without a name leaves the brackets out of the body. Account 90 is staff but does not
  // manage the department, so it gets nothing.
  steps("leave", 1, {{"", "manager"}});
  const auto m = messages(10);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].accounts, std::vector<std::int64_t>{20});
  EXPECT_EQ(m[0].body, "您有 1 筆請假申請待簽核");
  EXPECT_EQ(m[0].url, "/self#approvals");
}

TEST_F(RequestPush, DecisionsReachTheApplicantOnly) {
  struct Case {
    const char* status;
    std::int64_t actor;
    const char* body;  // "" for no message
  } cases[] = {
      {"approved", 20, "您的請假申請已核准，請開啟系統查看"},
      {"rejected", 90, "您的請假申請已退回，請開啟系統查看"},
      {"approved", 10, ""},   // the applicant's own change
      {"cancelled", 20, ""},  // a cancelled leave is no decision
      {"withdrawn", 20, ""},
  };
  // The cases run on one request, each overwriting the status left by the one before.
  for (const auto& c : cases) {
    status(c.status);
    const auto m = messages(c.actor);
    if (!*c.body) {
      EXPECT_TRUE(m.empty()) << c.status << " by " << c.actor;
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << c.status;
    EXPECT_EQ(m[0].accounts, std::vector<std::int64_t>{10});
    EXPECT_EQ(m[0].title, "申請審核結果");
    EXPECT_EQ(m[0].body, c.body);
    EXPECT_EQ(m[0].url, "/self#attendance");
    // The status is part of the tag, so an approval and a later rejection of the same leave carry
    // different tags.
    EXPECT_EQ(m[0].tag, std::string("veko-res-leave-1-") + c.status);
  }
  // Same request and actor as the first case; only the applicant's language preference has
  // changed.
  sql("INSERT INTO auth_account_prefs(account_id,key,value) VALUES(10,'lang','en');");
  status("approved");
  const auto en = messages(20);
  ASSERT_EQ(en.size(), 1u);
  EXPECT_EQ(en[0].title, "Request Update");
  EXPECT_EQ(en[0].body, "Your leave request was approved. Open the app to view details.");
}

TEST_F(RequestPush, RetiredApplicantOrNoSubscriptionAnywhereGivesNothing) {
  status("approved");
  sql("UPDATE person_identity SET retired_at='2025-01-01' WHERE id=101;");
  EXPECT_TRUE(messages(20).empty());
  // The retirement is undone before the subscriptions go, so the second empty result cannot be
  // blamed on the retired applicant.
  sql("UPDATE person_identity SET retired_at=NULL WHERE id=101; DELETE FROM auth_push_subscriptions;");
  EXPECT_TRUE(messages(20).empty());
  EXPECT_TRUE(messages(20, "nonsense").empty());
  EXPECT_TRUE(messages(20, "leave", 404).empty());
}

// The whole road: the route's call, the queue, the worker, the push service.
class RequestPushDelivered : public RequestPush {
 protected:
  void SetUp() override {
    RequestPush::SetUp();
    sql("DELETE FROM auth_push_subscriptions;");
    for (auto [account, path] : {std::pair{20, "approver"}, {10, "applicant"}})
      ASSERT_TRUE(conn->execute("INSERT INTO auth_push_subscriptions(account_id,endpoint,p256dh,auth) VALUES(?1,?2,?3,?4)",
                                account, reach.service.endpoint(path), reach.service.p256dh(), reach.service.auth()));
  }
  // Waits until delivery n has arrived, then until the worker is idle, because the service sees a
  // request before the worker has finished with it. The path comes from the HTTP request, not the
  // payload, and tells which subscription was used.
  nlohmann::json opened(std::size_t n) {
    EXPECT_TRUE(reach.service.wait_for(n + 1));
    while (!push_queue_idle()) std::this_thread::yield();
    const auto d = reach.service.deliveries().at(n);
    EXPECT_EQ(d.vapid_problem, "");
    EXPECT_EQ(d.decrypt_problem, "");
    auto j = nlohmann::json::parse(d.plaintext, nullptr, false);
    j["path"] = d.path;
    return j;
  }
  test::FakeClock fake;
  ScopedClock scoped{fake};
  ReachablePushService reach;
};

TEST_F(RequestPushDelivered, PendingLeaveRemindsItsApproverAndTheDecisionReachesTheApplicant) {
  steps("leave", 1, {{"主管", "manager"}});
  queue_request_push(db_path, "leave", 1, 10);
  const auto reminder = opened(0);
  EXPECT_EQ(reminder["path"], "/approver");
  EXPECT_EQ(reminder["title"], "待簽核提醒");
  EXPECT_EQ(reminder["url"], "/self#approvals");
  status("approved");
  queue_request_push(db_path, "leave", 1, 20);
  const auto result = opened(1);
  EXPECT_EQ(result["path"], "/applicant");
  EXPECT_EQ(result["body"], "您的請假申請已核准，請開啟系統查看");
  // Two in total: the applicant got no reminder and the approver no result.
  EXPECT_EQ(reach.service.deliveries().size(), 2u);
}

}  // namespace
}  // namespace veko::web_push
