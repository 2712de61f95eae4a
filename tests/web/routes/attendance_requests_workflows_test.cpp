// Saving, deleting and ordering approval workflows over the real router: the
// checks in their order, what a built-in workflow keeps, and stale orders.
#include <gtest/gtest.h>

#include "web/routes/request_routes_fixture.h"

namespace veko::test {
namespace {

using nlohmann::json;

// Builds workflow JSON from small defaults and posts it as the clerk. Both builders lay "extra"
// over the defaults, so a test names just the fields it wants to add or spoil.
class WorkflowRoutes : public RequestRoutes {
 protected:
  // Saving, deleting and ordering share one path; the key in the body, "workflow", "delete" or
  // "order", picks the action.
  json save(const json& workflow) { return send(clerk_, "/api/attendance/workflows", json{{"workflow", workflow}}.dump()); }
  static json step(std::string kind, json extra = json::object()) {
    json s{{"step_name", "審核"}, {"approver_kind", std::move(kind)}, {"assigns_delegate", false}};
    // update() replaces keys that already exist, so extra can also turn assigns_delegate to true.
    s.update(extra);
    return s;
  }
  static json workflow(std::string kind, json steps, json extra = json::object()) {
    json w{{"name", "業務請假"}, {"request_kind", std::move(kind)}, {"enabled", true}, {"steps", std::move(steps)}};
    w.update(extra);
    return w;
  }
  SignedClient clerk_ = account("clerk", {"attendance"});
};

TEST_F(WorkflowRoutes, SaveChecksInOrder) {
  // Position 3 has to exist, so that the steps that refer to it reach the later checks and the
  // valid workflow further down can be saved.
  exec("INSERT INTO hr_positions(id,name) VALUES(3,'組長');");
  // Eleven steps are one over the limit; dropping one gives the longest list that is still
  // accepted.
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(step("staff"));
  json ten = eleven;
  ten.erase(ten.begin());
  // Each entry pairs a workflow with the one message it must get, so an entry that broke an
  // earlier rule by accident would fail with that rule's message. Step numbers in the messages
  // count from 1: the unknown kind "boss" sits second and is reported as step 2. The minutes limit
  // is tried at both ends, with 0 and 527041 refused, while 527040 is saved further down. The last
  // entry is well formed with ten steps and fails only because id 999 is not stored.
  const struct {
    json workflow;
    std::string msg;
  } cases[] = {
      {json("x"), "流程資料格式不正確"},
      {json{{"name", "a"}, {"request_kind", "leave"}, {"enabled", true}}, "流程資料格式不正確"},
      {workflow("leave", json::array({step("staff")}), {{"name", "  "}}), "流程名稱需 1～40 個字"},
      {workflow("leave_cancel", json::array({step("staff")})), "申請種類無效"},
      {workflow("leave", eleven), "流程需有 1～10 關"},
      {workflow("leave", json::array({step("staff")}), {{"sort_order", 100001}}), "排序值無效"},
      {workflow("leave", json::array({step("staff")}), {{"department_id", 9}}), "限定的部門不存在"},
      {workflow("overtime", json::array({step("staff")}), {{"leave_types", {"sick"}}}),
       "只有請假流程可以限定假別"},
      {workflow("leave", json::array({step("staff")}), {{"leave_types", {"nope"}}}), "假別 nope 不存在"},
      {workflow("leave", json::array({step("staff"), step("boss")})), "第 2 關找人方式無效"},
      {workflow("overtime", json::array({step("delegate")})), "補打卡和加班的流程不能有職代或派代關卡"},
      {workflow("leave", json::array({step("position")})), "第 1 關要選職位"},
      {workflow("leave", json::array({step("dept_manager", {{"approver_ref", 4}})})), "第 1 關的部門不存在"},
      {workflow("leave", json::array({step("manager", {{"assigns_delegate", true}}),
                                      step("delegate", {{"approver_ref", 3}})})),
       "第 2 關：前面有指定職代的關卡時，職代關不能設外部職代代確認職位"},
      {workflow("leave", json::array({step("delegate", {{"assigns_delegate", true}})})), "第 1 關：職代關不能再指定職代"},
      {workflow("leave", json::array({step("staff", {{"final_if_minutes_le", 527041}})})),
       "第 1 關的分層決行時數無效（只用在請假）"},
      {workflow("leave", json::array({step("staff", {{"final_if_minutes_le", 0}})})),
       "第 1 關的分層決行時數無效（只用在請假）"},
      {workflow("overtime", json::array({step("staff", {{"final_if_minutes_le", 60}})})),
       "第 1 關的分層決行時數無效（只用在請假）"},
      {workflow("leave", json::array({step("staff", {{"fallback_account_id", 999}})})),
       "第 1 關的備援帳號不存在或已停用"},
      {workflow("leave", json::array({step("manager", {{"assigns_delegate", true}}),
                                      step("staff", {{"assigns_delegate", true}})})),
       "一條流程只能有一關指定職代"},
      {workflow("leave", ten, {{"id", 999}}), "流程不存在"},
  };
  for (const auto& c : cases) {
    auto j = save(c.workflow);
    EXPECT_EQ(j["ok"], false) << c.workflow.dump();
    EXPECT_EQ(j["msg"], c.msg) << c.workflow.dump();
  }
  // No refused save may leave a workflow behind. The filter skips the built-in ones, which are
  // there from the start.
  EXPECT_EQ(one("SELECT COUNT(*) FROM approval_workflows WHERE is_system=0"), "0");
  // A body that is not JSON gets the same message as JSON of the wrong shape.
  EXPECT_EQ(send(clerk_, "/api/attendance/workflows", "not json")["msg"], "流程資料格式不正確");

  auto j = save(workflow("leave", ten));
  EXPECT_EQ(j["msg"], "已儲存流程");
  // The manager step sends a reference it has no use for, and it is stored as null; the position
  // step keeps its 3. COALESCE makes missing values visible, because joining a NULL in SQLite
  // would drop the whole step from the list.
  j = save(workflow("leave", json::array({step("manager", {{"approver_ref", 3}, {"final_if_minutes_le", 527040}}),
                                          step("position", {{"approver_ref", 3}})})));
  ASSERT_EQ(j["ok"], true) << j.dump();
  EXPECT_EQ(one(fmt::format("SELECT group_concat(COALESCE(approver_ref,'null')||'/'||COALESCE(final_if_minutes_le,'-'),"
                            "' ') FROM approval_workflow_steps WHERE workflow_id={}",
                            j["id"].get<int>())),
            "null/527040 3/-");
  // Array form in field order, without sort_order: after 10 and 20 comes 30.
  j = send(clerk_, "/api/attendance/workflows",
           json{{"workflow", {nullptr, "第三條", "leave", nullptr, nullptr, nullptr, true, nullptr,
                              json::array({json::array({"人事", "staff", nullptr, false, nullptr, nullptr})})}}}
               .dump());
  ASSERT_EQ(j["ok"], true) << j.dump();
  // The three saved leave workflows were all sent without a sort order, so each was placed 10
  // after the last.
  EXPECT_EQ(one("SELECT group_concat(sort_order,' ') FROM approval_workflows WHERE is_system=0 AND "
                "request_kind='leave' ORDER BY id"),
            "10 20 30");
}

TEST_F(WorkflowRoutes, BuiltInKeepsItsNameDeleteAndOrder) {
  // Looked up by kind, so the test does not depend on the id the built-in workflow happens to
  // have.
  const std::string builtin = one("SELECT id FROM approval_workflows WHERE is_system=1 AND request_kind='leave'");
  const std::string name = one("SELECT name FROM approval_workflows WHERE id=" + builtin);
  auto w = workflow("leave", json::array({step("staff"), step("staff")}));
  w["id"] = std::stoi(builtin);
  w["name"] = "改名";
  EXPECT_EQ(save(w)["msg"], "已儲存流程");
  // The save succeeds but the new name is dropped without a message, while custom becomes 1 and
  // the two steps are stored.
  EXPECT_EQ(one("SELECT name||' '||custom FROM approval_workflows WHERE id=" + builtin), name + " 1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM approval_workflow_steps WHERE workflow_id=" + builtin), "2");
  // Unlike the name, a changed request kind is refused outright.
  w["request_kind"] = "overtime";
  EXPECT_EQ(save(w)["msg"], "預設流程不能改申請種類");

  const int a = save(workflow("leave", json::array({step("staff")})))["id"];
  const int b = save(workflow("leave", json::array({step("staff")})))["id"];
  const int c = save(workflow("leave", json::array({step("staff")})))["id"];
  // An order must name each added leave workflow exactly once. These leave out c, add an unknown
  // id, are empty, or repeat a in place of c; the last has the right length, so counting alone
  // would not catch it.
  for (const json& order : {json::array({a, b}), json::array({a, b, c, 99}), json::array(), json::array({a, a, b})})
    EXPECT_EQ(send(clerk_, "/api/attendance/workflows", json{{"order", order}, {"kind", "leave"}}.dump())["msg"],
              "流程清單已變動，請重新整理後再排序")
        << order.dump();
  // The built-in workflow is not part of the order: the three added ones are enough for it to be
  // accepted.
  auto j = send(clerk_, "/api/attendance/workflows", json{{"order", {c, a, b}}, {"kind", "leave"}}.dump());
  EXPECT_EQ(j.dump(), R"({"id":0,"msg":"已更新流程順序","ok":true})");
  // Positions are numbered afresh from 10, so c, now first, takes the value a had before.
  EXPECT_EQ(one(fmt::format("SELECT sort_order FROM approval_workflows WHERE id={}", c)), "10");
  // The audit entry records the ids in their new order.
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE target LIKE 'order=%'"), fmt::format("order=[{}, {}, {}]", c, a, b));

  EXPECT_EQ(send(clerk_, "/api/attendance/workflows", json{{"delete", std::stoi(builtin)}}.dump())["msg"],
            "系統預設流程不能刪除");
  j = send(clerk_, "/api/attendance/workflows", json{{"delete", a}}.dump());
  EXPECT_EQ(j["msg"], "已刪除流程");
  // Deleting the workflow takes its steps along, so no step is left pointing at a missing
  // workflow.
  EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM approval_workflow_steps WHERE workflow_id={}", a)), "0");
  EXPECT_EQ(send(clerk_, "/api/attendance/workflows", json{{"delete", a}}.dump())["msg"], "流程不存在");
}

}  // namespace
}  // namespace veko::test
