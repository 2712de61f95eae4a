#include "db/request_workflows.h"

#include <gtest/gtest.h>

#include <string_view>

#include "db/open.h"
#include "raw_db.h"
#include "support/temp_dir.h"

namespace veko::db {
namespace {

// Commits one row through `other` the first time `conn` starts reading the
// workflow's steps, as a request thread or a collector would at any moment.
struct CommitOnStepRead {
  Connection* other;
  bool done = false;
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<CommitOnStepRead*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (!me->done && sql != nullptr && std::string_view(sql).find("approval_workflow_steps") != std::string_view::npos) {
      me->done = true;
      EXPECT_TRUE(me->other->execute("INSERT INTO app_settings(key,value) VALUES('probe','1')"));
    }
    return 0;
  }
};

// Fault: the request row stayed stepped while the steps were inserted, so a commit by
// another connection in between made the insert fail at once with "database is locked".
TEST(RequestWorkflows, StepsAreCreatedWhileAnotherConnectionCommits) {
  test::TempDir dir;
  const std::string path = dir.file("veko.db");
  auto conn = open_database(path);
  auto other = open_database(path);
  ASSERT_TRUE(conn && other);
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO users(user_no,name) VALUES(1,'王小明');"
      "INSERT INTO attendance_overtime_requests(id,user_no,work_date,start_time,end_time,reason,status,"
      "requested_by,created_at) VALUES(1,1,'2025-03-03','18:00','20:00','上線','pending',1,'2025-03-03 17:00:00');"));
  CommitOnStepRead hook{&*other};
  sqlite3_trace_v2(conn->raw(), SQLITE_TRACE_STMT, &CommitOnStepRead::on_statement, &hook);
  auto created = create_request_steps(*conn, "overtime", 1);
  sqlite3_trace_v2(conn->raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(hook.done);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(*created);
  EXPECT_EQ(test::value_of<std::int64_t>(*conn, "SELECT COUNT(*) FROM attendance_request_steps WHERE request_id=1"),
            1);
}

}  // namespace
}  // namespace veko::db
