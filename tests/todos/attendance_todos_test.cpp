// The attendance items over the answers of the request and day-board services
// (set by each test, as their owners will give them) and the refused mobile
// punches of the audit log.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "todos/attendance/attendance_todos.h"
#include "todos/todo_fixture.h"

namespace veko::test {
namespace {

using nlohmann::json;
using todos::TodoScope;

// Holds the scopes and the fake team inbox that the attendance tests share. A test fills members
// of `sources_` and then calls `reinstall()`, which hands them to the collector; sources left
// unset stay missing, and one test relies on that.
class AttendanceTodos : public TodoTest {
 protected:
  // Manager and attendance rights together. Account 4 turns up again in the recorded inbox calls,
  // such as "4:1:all".
  static TodoScope manager() {
    TodoScope s;
    s.manager = s.attendance = true;
    s.account_id = 4;
    return s;
  }
  // Attendance rights without the manager flag, the difference that decides who sees the plain
  // lists of pending requests.
  static TodoScope clerk() {
    TodoScope s;
    s.attendance = true;
    s.account_id = 5;
    return s;
  }
  // Installs an inbox of `total` leave requests cut into pages, and records each call as
  // "account:page:filter" so that a test can check which pages were read. Row n has id n + 1 and
  // user number 100 + n, so the first request is id 1 of user 100.
  void team_of(int total, int page_size = 100) {
    sources_.inbox_item_details = [this, total, page_size](db::Connection&, std::int64_t account, std::int64_t page,
                                                           std::string_view filter) -> Result<std::string> {
      pages_asked_.push_back(fmt::format("{}:{}:{}", account, page, filter));
      json rows = json::array();
      // Pages count from 1. With 250 rows of 100 a page, page 3 covers n = 200 to 249; a page past
      // the end gives no rows but still reports the full total.
      for (int n = (page - 1) * page_size; n < std::min<int>(total, page * page_size); ++n)
        rows.push_back(json{{"kind", "leave"}, {"id", n + 1}, {"user_no", 100 + n}, {"name", ""}, {"date", "2027-01-02"},
                            {"detail", "特休 1 天"}, {"reason", ""}});
      return json{{"rows", rows}, {"page_size", page_size}, {"total", total}}.dump();
    };
    reinstall();
  }
  std::vector<std::string> pages_asked_;
};

TEST_F(AttendanceTodos, TeamRequestsAreReadPageByPage) {
  team_of(250);
  auto items = todos::collect_todos(conn_, manager()).items;
  // Three pages cover 250 rows, and no fourth call is made to find out that the list has ended.
  EXPECT_EQ(pages_asked_, (std::vector<std::string>{"4:1:all", "4:2:all", "4:3:all"}));
  std::size_t team = 0;
  for (const auto& i : items) team += i.key.starts_with("team_request:");
  EXPECT_EQ(team, 250u);
  // `item()` collects the whole list again, so the inbox is read a second time and `pages_asked_`
  // grows.
  auto first = item(manager(), "team_request:leave:1");
  EXPECT_EQ(first.title, "待覆核請假");
  // The fake gives an empty name, so the subject falls back to a placeholder and the user number;
  // the empty reason gets its own placeholder too.
  EXPECT_EQ(first.subject, "未命名 · #100");
  EXPECT_EQ(first.reason, "2027-01-02 · 特休 1 天 · 未填申請原因");
  EXPECT_EQ(first.target, json::parse(R"({"request_kind":"leave","user_no":100})"));
  EXPECT_EQ(first.domain, "team");

  // Drops the calls recorded so far, including those made by `item()`, so that the count below
  // belongs to one collection.
  pages_asked_.clear();
  team_of(500, 100);
  // The capture copies the paged fake before the assignment replaces it, so the wrapper calls the
  // old function and not itself. The inner fake still records the call.
  sources_.inbox_item_details = [inner = sources_.inbox_item_details](db::Connection& c, std::int64_t a,
                                                                      std::int64_t p, std::string_view f) {
    auto text = inner(c, a, p, f);
    json v = json::parse(*text);
    v["rows"].erase(v["rows"].begin() + 50, v["rows"].end());  // a short page ends the paging
    return Result<std::string>(v.dump());
  };
  reinstall();
  todos::collect_todos(conn_, manager());
  // The total still says 500, so only the 50 rows on a page of 100 can have stopped the reading
  // after the first call.
  EXPECT_EQ(pages_asked_.size(), 1u);
}

// Overtime 5 is both pending and stuck, 6 is only pending and 7 is approved. The clerk gets 5
// once, under its stuck title, then 6, and nothing for 7; a manager with attendance rights must
// not get 6.
TEST_F(AttendanceTodos, WhoGetsWhichSections) {
  team_of(1);
  sources_.list_corrections = [](db::Connection&, std::string_view, std::string_view) -> Result<std::string> {
    return std::string(R"({"rows":[]})");
  };
  sources_.list_overtime_requests = [](db::Connection&, std::string_view from,
                                       std::string_view to) -> Result<std::string> {
    // Both ends of the asked range are the local day of the fake clock.
    EXPECT_EQ(from, "2027-01-01");
    EXPECT_EQ(to, "2027-01-01");
    return std::string(R"({"rows":[{"id":5,"status":"pending","user_no":9,"name":"陳","work_date":"2027-01-01",
      "start_time":"18:00","reason":"","requester":""},{"id":6,"status":"pending","user_no":9,"work_date":"2027-01-01"},
      {"id":7,"status":"approved"}]})");
  };
  sources_.stuck_requests = [](db::Connection&) -> Result<std::string> {
    return std::string(R"({"overdue_days":2,"rows":[{"kind":"overtime","id":5,"attention":"stage2","user_no":9}]})");
  };
  reinstall();
  auto managed = todos::collect_todos(conn_, manager());
  for (const auto& i : managed.items) EXPECT_FALSE(i.key == "request_review:overtime:6") << "step 6 for a manager";

  auto staff = todos::collect_todos(conn_, clerk()).items;
  std::vector<std::string> reviews;
  for (const auto& i : staff)
    if (i.key.starts_with("request_review:")) reviews.push_back(i.key + "=" + i.title);
  EXPECT_EQ(reviews, (std::vector<std::string>{"request_review:overtime:5=加班申請待最後審核",
                                               "request_review:overtime:6=待覆核加班申請"}));
  auto six = item(clerk(), "request_review:overtime:6");
  // Row 6 has no start time or reason. The space after the date stays where the time would follow,
  // so the expected text ends in a blank.
  EXPECT_EQ(six.reason, "未填原因 · 2027-01-01 ");
  EXPECT_EQ(six.meta, "2027-01-01 · 申請人 —");
  EXPECT_TRUE(todos::collect_todos(conn_, clerk()).failures.empty());
}

// Each kind of attention has its own title and meta text. The rows leave members out on purpose:
// without `created_at` the meta ends in "送出 ", and the unknown kind falls back to the general
// label, which doubles the word in "申請申請沒有主管".
TEST_F(AttendanceTodos, StuckRequestTexts) {
  sources_.stuck_requests = [](db::Connection&) -> Result<std::string> {
    return std::string(R"({"overdue_days":2,"rows":[
      {"kind":"leave","id":1,"attention":"approver_on_leave","step_name":"主管","approvers":["王","李"],"user_no":3},
      {"kind":"correction","id":2,"attention":"overdue","user_no":3,"created_at":"2026-12-28 09:00:00"},
      {"kind":"ot_exempt","id":3,"attention":"step_unassigned","step_name":"人資"},
      {"kind":"mystery","id":4,"attention":"unassigned"}]})");
  };
  reinstall();
  struct Case {
    const char* key;
    const char* title;
    const char* meta;
  } cases[] = {
      {"request_review:leave:1", "請假申請的簽核人請假中", "第「主管」關簽核人（王、李）今日請假中，可一鍵轉派 · 送出 "},
      {"request_review:correction:2", "補登申請逾期未審",
       "已等超過 2 個工作天未審（卡在：尚無指定簽核人） · 送出 2026-12-28 09:00:00"},
      {"request_review:ot_exempt:3", "免延長加班申請關卡沒有簽核人", "「人資」目前找不到簽核人，請轉派 · 送出 "},
      {"request_review:mystery:4", "申請申請沒有主管", "沒有可審核的主管，由考勤人員審核 · 送出 "},
  };
  TodoScope s = clerk();
  s.manager = true;  // no step-6 lists
  for (const auto& c : cases) {
    auto i = item(s, c.key);
    EXPECT_EQ(i.title, c.title) << c.key;
    EXPECT_EQ(i.meta, c.meta) << c.key;
  }
  auto leave = item(s, "request_review:leave:1");
  EXPECT_EQ(leave.target, json::parse(R"({"attention":"approver_on_leave","date":"","reassign":true,"request_id":1,
                                         "request_kind":"leave","user_no":3})"));
  // The member is absent for an overdue request, not set to false.
  EXPECT_FALSE(item(s, "request_review:correction:2").target.contains("reassign"));
}

// Follows one address through the count of refused accounts, then removes the item by a matching
// rule and by the punch mode.
TEST_F(AttendanceTodos, RefusedNetworkPunches) {
  exec("INSERT INTO app_settings(key,value) VALUES('attendance_mobile_punch_mode','ip_or_gps')");
  // 17:00 UTC on 31 December is 01:00 local on 1 January, so these rows belong to today although
  // their stored date is the day before.
  auto refuse = [&](int account, const char* address) {
    exec(fmt::format("INSERT INTO auth_audit(actor_id,action,target,outcome,created_at) VALUES({},"
                     "'self_mobile_ip_rejected','{}','x','2026-12-31 17:00:00')",
                     account, address));
  };
  const std::string v4 = "attendance_ip_rejected:2027-01-01:61.220.1.10";
  refuse(1, "61.220.1.10");
  refuse(2, " 61.220.1.10");
  refuse(2, "61.220.1.10");
  // Three rows but only two accounts: account 2 counts once, and the leading blank in its first
  // row does not make another address.
  EXPECT_FALSE(collected(clerk(), v4));
  // The IPv4-mapped IPv6 form counts under the plain IPv4 address, which brings the third account
  // and with it the item.
  refuse(3, "::ffff:61.220.1.10");
  auto three = item(clerk(), v4);
  EXPECT_EQ(three.title, "今天有 3 位員工因網路不符被拒（來源 61.220.1.10）");
  EXPECT_EQ(three.signature, "2027-01-01:61.220.1.10:3");
  EXPECT_EQ(three.target, json::parse(R"({"prefill_ip":"61.220.1.10","prefill_kind":"public_v4"})"));
  refuse(4, "61.220.1.10");
  auto four = item(clerk(), v4);
  EXPECT_EQ(four.meta, "今日 4 位不同帳號打卡被拒");
  // The count is part of the signature, so a fourth account changes it from ":3" to ":4".
  EXPECT_EQ(four.signature, "2027-01-01:61.220.1.10:4");

  // IPv6 refusals are grouped by their /64 network, so ::5 appears in the key as
  // 2001:4860:1:2::/64.
  for (int a : {1, 2, 3}) refuse(a, "2001:4860:1:2::5");
  auto v6 = item(clerk(), "attendance_ip_rejected:2027-01-01:2001:4860:1:2::/64");
  EXPECT_EQ(v6.target["prefill_kind"], "");
  EXPECT_TRUE(v6.reason.starts_with("可能是單位網路變更或新的 Wi-Fi 網段。")) << v6.reason;

  exec("INSERT INTO attendance_ip_rules(label,cidr,enabled) VALUES('公司','61.220.1.0/24',1)");
  EXPECT_FALSE(collected(clerk(), v4));
  exec("UPDATE app_settings SET value='gps' WHERE key='attendance_mobile_punch_mode'");
  // Checked with the IPv6 item because the new rule does not cover it; its absence comes from the
  // mode alone.
  EXPECT_FALSE(collected(clerk(), "attendance_ip_rejected:2027-01-01:2001:4860:1:2::/64"));
}

// A manager without attendance rights who is also person 8 gets the day check of the team and the
// state of their own requests.
TEST_F(AttendanceTodos, TeamDayCheckAndOwnRequests) {
  sources_.day_roster = [](db::Connection&, std::string_view date) -> Result<std::vector<std::string>> {
    EXPECT_EQ(date, "2027-01-01");
    return std::vector<std::string>{
        R"({"user_no":8,"name":"林","status":"異常","late_minutes":12,"early_minutes":0,"shift":{"name":"早班"},"first":"08:12"})",
        R"({"user_no":9,"status":"缺卡","day_type":"workday"})"};
  };
  sources_.list_leave_cancellations = [](db::Connection&, std::uint32_t user_no) -> Result<std::string> {
    EXPECT_EQ(user_no, 8u);
    return std::string(R"({"leaves":[{"id":3,"status":"pending"}],"pending":[{"kind":"leave","id":3,"date":"2027-01-05",
      "detail":" 特休 ","reason":""},{"kind":"overtime","id":4,"date":"2027-01-02","detail":"","reason":"趕工"}]})");
  };
  // Only leave has a stage here. The overtime request gets an empty optional, which leads to the
  // general meta text checked below.
  sources_.load_request_stage = [](db::Connection&, std::string_view kind,
                              std::int64_t) -> Result<std::optional<std::pair<std::int64_t, std::string>>> {
    if (kind == "leave") return std::optional(std::pair<std::int64_t, std::string>{1, "待主管審核（王）"});
    return std::optional<std::pair<std::int64_t, std::string>>{};
  };
  reinstall();
  TodoScope s = manager();
  s.attendance = false;
  s.person = 8;
  auto day = item(s, "attendance_review:2027-01-01:8");
  // Zero early minutes are left out of the reason, and only the 12 late minutes are named.
  EXPECT_EQ(day.reason, "異常 · 遲到 12 分");
  EXPECT_EQ(day.meta, "2027-01-01 · 早班 · 08:12");
  // Without a shift the day type takes its place, and without a first punch a fixed text does.
  EXPECT_EQ(item(s, "attendance_review:2027-01-01:9").meta, "2027-01-01 · workday · 尚無打卡");
  auto leave = item(s, "my_request:leave:3");
  // The blank before the detail survives next to the separator, hence two spaces, while the one
  // after it is gone. With an empty detail, as for overtime, the date stands alone.
  EXPECT_EQ(leave.subject, "2027-01-05  特休");
  EXPECT_EQ(leave.meta, "待主管審核（王）");
  EXPECT_EQ(leave.reason, "已送出，等待主管處理。");
  EXPECT_EQ(leave.state, "waiting");
  auto overtime = item(s, "my_request:overtime:4");
  EXPECT_EQ(overtime.subject, "2027-01-02");
  EXPECT_EQ(overtime.meta, "處理完成後會在這裡更新狀態");
  // `team_of` was not called, so the inbox source is unset. That is reported as one failure, and
  // the other sections still give their items.
  EXPECT_EQ(todos::collect_todos(conn_, s).failures, std::vector<std::string>{"團隊待覆核：尚未提供"});
}

// An empty kind and an unknown one share the general label.
TEST(RequestKindLabel, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"leave", "請假"},   {"overtime", "加班"},          {"correction", "補登"}, {"outing", "外出"},
      {"ot_exempt", "免延長加班"}, {"leave_cancel", "銷假"}, {"", "申請"},          {"trip", "申請"}};
  for (const auto& [kind, label] : cases) EXPECT_EQ(todos::request_kind_label(kind), label) << kind;
}

}  // namespace
}  // namespace veko::test
