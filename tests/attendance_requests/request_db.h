// A temporary database for the overtime and correction tests, at a fixed
// local time of 2026-03-10 10:00. Person 1 王小明 (E001, account 101) and
// person 2 林大同 (E002, account 102) are staff; 3 is a second 林大同 without
// an employee number; 4 left on 2026-02-28; account 190 is attendance staff.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "attendance_groups/store.h"
#include "db/open.h"
#include "db/raw_db.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::test {

// The refusal text, or empty on success.
template <class T>
std::string refusal_of(const Result<T>& r) {
  return r ? std::string() : r.error().message;
}

class RequestDb : public ::testing::Test {
 protected:
  FakeClock clock{1773108000000};  // 2026-03-10 10:00 local
  ScopedClock scoped{clock};
  TempDir dir;
  db::Connection conn = std::move(*db::open_database(dir.file("r.db")));

  void SetUp() override {
    sql("INSERT INTO users(user_no,name,emp_id) VALUES(1,'王小明','E001'),(2,'林大同','E002'),(3,'林大同',NULL);"
        "INSERT INTO users(user_no,name,emp_id,employment_status,employment_end) "
        "VALUES(4,'周離職','E004','inactive','2026-02-28');"
        "INSERT INTO person_identity(id,user_no) VALUES(1,1),(2,2),(3,3),(4,4);"
        "INSERT INTO auth_groups(id,name) VALUES(901,'考勤人員');"
        "INSERT INTO auth_group_permissions(group_id,permission) VALUES(901,'attendance');"
        "INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(101,'a1','x','viewer'),"
        "(102,'a2','x','viewer'),(190,'staff','x','admin');"
        "INSERT INTO auth_account_people(account_id,user_no,person_id) VALUES(101,1,1),(102,2,2);"
        "INSERT INTO auth_account_groups(account_id,group_id) VALUES(190,901);");
  }
  void sql(const std::string& s) {
    auto r = conn.exec_script(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
  }
  std::string rows(const std::string& s) { return rows_of(conn, s); }
  void close_month(const char* month) {
    sql(fmt::format("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,snapshot_sha256,"
                    "closed_by) VALUES('{}',1,'closed','{{}}','x',190);",
                    month));
  }
  // One group for everybody from 2000 on.
  void group(attendance_groups::AttendanceGroup g) {
    g.id = 1;
    g.name = "全體";
    g.scope_mode = "all";
    g.is_default = true;
    ASSERT_TRUE(conn.execute("INSERT INTO attendance_group_history(effective_from,payload) VALUES('2000-01-01',?1)",
                             attendance_groups::attendance_group_to_json({g})));
  }
  void publish(int person, const std::string& date, const std::string& payload) {
    ASSERT_TRUE(conn.execute("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                             "VALUES(?1,?2,?3,'r',1)",
                             person, date, payload));
  }
  // A work day of one shift with the given segments ("{start,end}" pairs in minutes).
  static std::string work_day(const std::string& segments, int window = 60, int flex = 0) {
    return fmt::format(R"({{"day_type":"work","shifts":[{{"name":"班","segments":[{}],"flex":{},"window":{}}}],"note":""}})",
                       segments, flex, window);
  }
  static std::string rest_day() { return R"({"day_type":"rest","shifts":[],"note":""})"; }
  void overtime(int user, const std::string& date, const char* start, const char* end,
                const char* status = "approved") {
    ASSERT_TRUE(conn.execute("INSERT INTO attendance_overtime_requests(user_no,work_date,start_time,end_time,reason,"
                             "status,requested_by) VALUES(?1,?2,?3,?4,'既有加班',?5,190)",
                             user, date, start, end, status));
  }
};

}  // namespace veko::test
