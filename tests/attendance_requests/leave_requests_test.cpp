// The checks of a leave request before it is stored.
#include "attendance_requests/leave_requests.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::requests {
namespace {

// Checks whether a stored leave request may go ahead under a given leave type as far as its deputy
// is concerned. Four requests differ only in that point: 1 has no deputy and its assigning step is
// approved, 2 names a person, 3 an external name, and 4 has nobody yet but an assigning step still
// active. The check is then called with the type as a separate argument, so request 1 can be
// judged as personal, sick or an unknown type.
TEST(LeaveRequestDelegateCheck, ADeputyIsNamedOrWillBe) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("l.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->exec_script(
      "UPDATE attendance_leave_types SET delegate_mode='approve',label='事假甲' WHERE code='personal';"
      "UPDATE attendance_leave_types SET delegate_mode='record' WHERE code='sick';"
      "INSERT INTO attendance_leave_requests(id,user_no,start_date,end_date,leave_type,reason,requested_by,"
      "delegate_person_id,delegate_external) VALUES"
      "(1,1,'2026-03-02','2026-03-02','personal','家事',1,NULL,''),"
      "(2,1,'2026-03-02','2026-03-02','personal','家事',1,5,''),"
      "(3,1,'2026-03-02','2026-03-02','personal','家事',1,NULL,'外包王先生'),"
      "(4,1,'2026-03-02','2026-03-02','personal','家事',1,NULL,'');"
      "INSERT INTO attendance_request_steps(kind,request_id,step_no,step_name,approver_kind,assigns_delegate,status) "
      "VALUES('leave',4,1,'主管審核','manager',1,'active'),('leave',1,1,'主管審核','manager',1,'approved');"));
  struct Case {
    std::int64_t id;
    const char* type;
    std::optional<std::string> refusal;
  } cases[] = {
      {1, "personal", "「事假甲」需要指定職務代理人"},  // the naming step is closed
      {2, "personal", {}},
      {3, "personal", {}},
      {4, "personal", {}},
      {1, "sick", {}},
      {1, "nope", "請假類別無效"},
  };
  // A pass becomes nullopt and a refusal its message, so one comparison covers both outcomes.
  for (const auto& c : cases) {
    auto r = leave_request_delegate_check(*conn, c.id, c.type);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().message), c.refusal) << c.id << " " << c.type;
  }
}

}  // namespace
}  // namespace veko::requests
