// Starting a request's approval: its steps exist with the first one active.
#include "approval_flow_rules/approval_flow_rules.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "db/request_workflows_steps.h"
#include "support/temp_dir.h"

namespace veko::approval {
namespace {

TEST(StartRequestApproval, CopiesTheStepsAndWaitsAtTheFirst) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("a.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO app_settings(key,value) VALUES('approval_levels','2') ON CONFLICT(key) DO UPDATE SET value='2';"
      "INSERT INTO attendance_after_hours_exemptions(id,person_id,user_no,work_date,reason) "
      "VALUES(1,1,1,'2026-03-02','盤點');"));
  ASSERT_TRUE(start_request_approval(*conn, "ot_exempt", 1));
  auto steps = db::request_steps(*conn, "ot_exempt", 1);
  ASSERT_TRUE(steps);
  // The workflows were made before the setting changed: one step.
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ((*steps)[0].status, "active");
  EXPECT_TRUE(advance_request_steps(*conn, "ot_exempt", 1).value());
  // Starting again changes nothing.
  ASSERT_TRUE(start_request_approval(*conn, "ot_exempt", 1));
  EXPECT_EQ(db::request_steps(*conn, "ot_exempt", 1)->size(), 1u);
  EXPECT_FALSE(advance_request_steps(*conn, "ot_exempt", 2).value());
}

}  // namespace
}  // namespace veko::approval
