// The pass guard of automatic skipping: a flow longer than any saved workflow
// (at most 10 steps) stops instead of looping.
#include <gtest/gtest.h>

#include "approval_flow_rules/approval_flow_rules.h"
#include "approval_seed.h"

namespace veko::approval {
namespace {

class StepGuard : public test::ApprovalDb {};

TEST_F(StepGuard, TwelvePassesThenTheFlowIsRefused) {
  department(1, 2);
  person(2, 1);
  account(20, 2);
  // The manager files, so every step of their own department is skipped.
  for (auto [count, result] : {std::pair{12, "approved"}, std::pair{13, "流程關卡過多"}}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(conn->execute("DELETE FROM attendance_leave_requests"));
    leave(1, 2, 20);
    steps("leave", 1, std::vector<StepRow>(static_cast<std::size_t>(count), StepRow{"部門主管", "dept_manager", 1}));
    auto r = advance_request_steps(*conn, "leave", 1);
    const std::string got = r ? *conn->query_value<std::string>("SELECT status FROM attendance_leave_requests") : r.error().message;
    EXPECT_EQ(got, result);
  }
}

}  // namespace
}  // namespace veko::approval
