// Attendance group routes over the real local router; the host-address probe
// goes to a closed loopback port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http/route_fixture.h"

namespace veko::test {
namespace {

using Json = nlohmann::json;

// Posts JSON to the attendance group routes as administrator and checks the message together with
// the stored rows. Tests start without groups; most create the default group through
// include-default and then add plain groups by SQL. Refusals also come with status 200, so the
// message is what tells them apart from success.
class AttendanceGroupRoutes : public RouteTest {
 protected:
  void SetUp() override {
    ::setenv("VEKO_ROVEVA_CLOUD_URL", "http://127.0.0.1:9", 1);
    // Removes groups the fixture's database may already hold, so that creation from nothing can be
    // tested.
    exec("DELETE FROM attendance_groups; DELETE FROM attendance_group_history;");
  }
  // The variable belongs to the whole process and would otherwise reach later tests.
  void TearDown() override { ::unsetenv("VEKO_ROVEVA_CLOUD_URL"); }
  // A body that is not JSON gives a discarded value instead of an exception.
  Json post_json(std::string_view path, const std::string& body) {
    auto r = admin_.post(path, body);
    EXPECT_EQ(r.status, "200 OK") << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  std::string add_group(const char* name, int sort) {
    exec(fmt::format("INSERT INTO attendance_groups(name,sort_order,is_default,scope_mode) VALUES('{}',{},0,'rules')",
                     name, sort));
    // The highest id is that of the row just inserted. It is returned as text, ready for use in a
    // JSON body.
    return one("SELECT MAX(id) FROM attendance_groups");
  }
};

TEST_F(AttendanceGroupRoutes, IncludeDefaultOnAnEmptyDatabaseCreatesTheDefaultGroup) {
  Json page = get(admin_, "/api/attendance/groups");
  EXPECT_TRUE(page["groups"].empty()) << page.dump();
  Json made = post_json("/api/attendance/groups/include-default", "");
  EXPECT_EQ(made["msg"], "已建立預設考勤組，全體在職人員依週休二日排班");
  EXPECT_EQ(one("SELECT name FROM attendance_groups WHERE is_default=1"), "全公司預設考勤組");
  EXPECT_EQ(one("SELECT name FROM attendance_wb_versions WHERE kind='shift'"), "標準日班");
  EXPECT_EQ(one("SELECT name FROM attendance_wb_versions WHERE kind='plan'"), "標準週休二日");

  // Excluding people 3 and 4 gives the second call something to do: it empties the list and keeps
  // the existing group.
  exec("UPDATE attendance_groups SET exclude_person_ids_json='[3,4]'");
  Json again = post_json("/api/attendance/groups/include-default", "");
  EXPECT_EQ(again["msg"], "已將未歸組人員納入預設考勤組");
  EXPECT_EQ(one("SELECT exclude_person_ids_json FROM attendance_groups WHERE is_default=1"), "[]");
  // Two calls have been made by now, but one audit row is expected.
  EXPECT_EQ(one("SELECT COUNT(*) FROM auth_audit WHERE action='attendance_group_include_default'"), "1");
}

TEST_F(AttendanceGroupRoutes, ReorderPutsNamedGroupsFirstAndTheDefaultLast) {
  ASSERT_EQ(post_json("/api/attendance/groups/include-default", "")["ok"], true);
  const std::string a = add_group("A", 0), b = add_group("B", 1), c = add_group("C", 2);
  const std::string d = one("SELECT id FROM attendance_groups WHERE is_default=1");
  // The ids are default, C, A, C. The repeated C counts once, the default goes last despite being
  // named first, and the unnamed B follows the named groups: C0, A1, B2, default 3.
  Json page = post_json("/api/attendance/groups/reorder", fmt::format(R"({{"ids":[{0},{1},{2},{1}]}})", d, c, a));
  EXPECT_EQ(page["msg"], "已更新考勤組優先順序");
  EXPECT_EQ(one("SELECT group_concat(name||sort_order,',') FROM (SELECT * FROM attendance_groups ORDER BY sort_order)"),
            "C0,A1,B2,全公司預設考勤組3");
  (void)b;
}

TEST_F(AttendanceGroupRoutes, DeleteRefusesTheDefaultAndUnknownGroups) {
  ASSERT_EQ(post_json("/api/attendance/groups/include-default", "")["ok"], true);
  const std::string d = one("SELECT id FROM attendance_groups WHERE is_default=1");
  EXPECT_EQ(post_json("/api/attendance/groups/delete", fmt::format(R"({{"id":{}}})", d))["msg"],
            "預設兜底考勤組不可刪除，新進與未歸屬人員會自動由預設組承接");
  // An unreadable body is answered like an unknown group.
  EXPECT_EQ(post_json("/api/attendance/groups/delete", "not json")["msg"], "找不到要刪除的考勤組");
  const std::string a = add_group("夜班組", 0);
  Json done = post_json("/api/attendance/groups/delete", fmt::format(R"({{"id":{}}})", a));
  EXPECT_EQ(done["msg"], "已刪除考勤組「夜班組」，原成員自動依優先序歸屬或回流預設組");
  // The default group is the one left.
  EXPECT_EQ(one("SELECT COUNT(*) FROM attendance_groups"), "1");
}

}  // namespace
}  // namespace veko::test
