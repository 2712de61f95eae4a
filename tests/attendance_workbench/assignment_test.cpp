// Plan assignment: the cuts around a range, removal, the refusals before and
// during the write.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "attendance_workbench/assignment.h"
#include "attendance_workbench/versions.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_workbench {
namespace {

// A free plan with no days is enough here, because the tests only look at which plan id an
// assignment row carries.
const char* kPlan = R"({"name":"P","mode":"free","days":[],"cycle_start":""})";

// Gives each test its own database with four people and two plans, and sends requests through the
// same steps in order: parse, check the body, open a transaction, write, and commit only on
// success. Tests build a request with body(), send it with assign() and read the resulting rows
// back with rows().
class Assign : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("a.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Requests name people by user_no, while assignment rows hold person_id, so user 1 is person
    // 11 and so on. User 3 has left by 2025-01-31; user 4 has an empty end date, which must count
    // as still employed.
    ASSERT_TRUE(conn_->exec_script(
        "INSERT INTO users(user_no,name) VALUES(1,'甲'),(2,'乙');"
        "INSERT INTO users(user_no,name,employment_end) VALUES(3,'丙','2025-01-31'),(4,'丁','');"
        "INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2),(13,3),(14,4);"));
    // Both plans have the same payload and differ only by id, which is how rows() tells the old
    // assignment from the new one.
    for (auto* p : {&old_plan_, &new_plan_}) {
      ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) "
                                 "VALUES(0,'plan','P',?1,1)",
                                 kPlan));
      *p = conn_->last_insert_rowid();
    }
  }

  // Returns the first error from any stage, so a refusal test need not know whether the parser,
  // the body check or the write turned the request down.
  Result<nlohmann::json> assign(std::string body_text) {
    auto body = parse_assignment(body_text);
    if (!body) return std::unexpected(body.error());
    auto checked = check_assignment_body(*body);
    if (!checked) return std::unexpected(checked.error());
    auto tx = db::Transaction::begin(*conn_, db::TxMode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    auto r = assign_plan(*conn_, 1, *checked);
    // On an error the transaction goes out of scope uncommitted, so rows already written for
    // earlier people in the same request are dropped. The refusal test relies on this.
    if (r) {
      EXPECT_TRUE(tx->commit());
    }
    return r;
  }

  // The `to` argument is pasted in as raw JSON, so callers pass null or a date with its own
  // quotes, while `from` is quoted here. The revision is read at the time of the call, so a body
  // built before a later change to the counter is stale.
  std::string body(std::int64_t plan, const char* from, const char* to, const char* users = "[1]") {
    return fmt::format(R"({{"user_nos":{},"plan_id":{},"from":"{}","to":{},"revision":{},"reason":"r"}})", users, plan,
                       from, to, read_workbench_revision(*conn_).value());
  }

  // Rows of person 11 as "plan:start..end".
  std::vector<std::string> rows(std::int64_t person = 11) {
    std::vector<std::string> out;
    // An open end is stored as NULL and shown as an empty string, giving "old:2025-04-01..".
    // Ordering by start makes the list comparable with the expected one.
    auto st = conn_->prepare("SELECT plan_id,starts_on,COALESCE(ends_on,'') FROM attendance_wb_assignments "
                             "WHERE person_id=?1 ORDER BY starts_on");
    st->bind_all(person);
    (void)st->each_row([&](db::Statement& r) {
      out.push_back(fmt::format("{}:{}..{}", r.int64(0) == old_plan_ ? "old" : "new", r.text(1), r.text(2)));
    });
    return out;
  }

  void seed(const char* starts, const char* ends) {
    // A null `ends` is bound as NULL, which makes the row open-ended. The row is inserted
    // directly, without the cutting that assign_plan does.
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,ends_on,created_by) "
                               "VALUES(11,?1,?2,?3,0)",
                               old_plan_, std::string(starts), ends ? std::optional<std::string>(ends) : std::nullopt));
  }

  test::TempDir dir_;
  std::optional<db::Connection> conn_;
  std::int64_t old_plan_ = 0, new_plan_ = 0;
};

// Existing rows must give way to the requested range and keep what lies outside it. An open row
// from 2025-01-01 with a new plan for March becomes three: the old plan to 02-28, the new one for
// 03-01..03-31, and the old one again from 04-01.
TEST_F(Assign, CutsAroundTheRange) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> existing;
    bool remove;
    const char* from;
    const char* to;  // JSON
    std::vector<std::string> expected;
  } cases[] = {
      {"split an open row", {{"2025-01-01", nullptr}}, false, "2025-03-01", R"("2025-03-31")",
       {"old:2025-01-01..2025-02-28", "new:2025-03-01..2025-03-31", "old:2025-04-01.."}},
      {"remove from an open row", {{"2025-01-01", nullptr}}, true, "2025-03-01", R"("2025-03-31")",
       {"old:2025-01-01..2025-02-28", "old:2025-04-01.."}},
      {"open range swallows a later row", {{"2025-01-01", "2025-05-31"}, {"2025-06-01", nullptr}}, false, "2025-03-01",
       "null", {"old:2025-01-01..2025-02-28", "new:2025-03-01.."}},
      {"row ending the day before stays", {{"2025-01-01", "2025-02-28"}}, false, "2025-03-01", "null",
       {"old:2025-01-01..2025-02-28", "new:2025-03-01.."}},
      {"one day", {{"2025-01-01", nullptr}}, false, "2025-03-01", R"("2025-03-01")",
       {"old:2025-01-01..2025-02-28", "new:2025-03-01..2025-03-01", "old:2025-03-02.."}},
      {"empty end is open", {}, false, "2025-03-01", R"("")", {"new:2025-03-01.."}},
      {"null plan removes", {{"2025-01-01", nullptr}}, true, "2025-01-01", "null", {}},
  };
  for (const auto& c : cases) {
    // Assignments are cleared between cases, but the revision counter and audit rows are not. That
    // is why body() has to be called inside the loop, after the previous write.
    ASSERT_TRUE(conn_->exec_script("DELETE FROM attendance_wb_assignments;"));
    for (auto [s, e] : c.existing) seed(s, e);
    // Plan id 0 asks for removal, as does null.
    std::string text = body(c.remove ? 0 : new_plan_, c.from, c.to);
    // The 11 characters replaced are exactly "plan_id":0 with its quotes. The switch to null hangs
    // on the case name, so renaming that case would quietly test 0 again.
    if (std::string(c.name) == "null plan removes") text.replace(text.find("\"plan_id\":0"), 11, "\"plan_id\":null");
    auto r = assign(text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ((*r)["msg"], c.remove ? "已取消區間內的個人班表指派，改回跟隨考勤組。"
                                    : "班表方案已指派；個別日期已發布的安排仍優先。")
        << c.name;
    EXPECT_EQ(rows(), c.expected) << c.name;
  }
  // Audit rows pile up over the loop, so the lowest id belongs to the first assigning case.
  // Reordering the cases would change the dates expected here.
  EXPECT_EQ(conn_->query_value<std::string>("SELECT target FROM auth_audit WHERE action='attendance_workbench_assign' "
                                            "ORDER BY id LIMIT 1")
                .value(),
            fmt::format("plan={};count=1;from=2025-03-01;to=2025-03-31;reason=r", new_plan_));
  // A removal's audit text has no plan field. The lowest id comes from the first removing case,
  // the one for March.
  EXPECT_EQ(conn_->query_value<std::string>("SELECT target FROM auth_audit WHERE "
                                            "action='attendance_workbench_unassign' ORDER BY id LIMIT 1")
                .value(),
            "count=1;from=2025-03-01;to=2025-03-31;reason=r");
}

// Each request breaks one rule and must leave the assignments and the counter as they were. The
// exact message is compared, so a request refused for some other reason also fails the test.
TEST_F(Assign, RefusalsChangeNobody) {
  seed("2025-01-01", nullptr);
  std::string many = "[";
  // 501 distinct numbers, one above the limit of 500, so that the count and not a duplicate causes
  // the refusal.
  for (int i = 1; i <= 501; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  many += "]";
  // With February 2025 closed, an open range from 2025-01-15 is refused as well as one inside the
  // month, since it runs across February.
  ASSERT_TRUE(conn_->exec_script("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,"
                                 "snapshot_sha256,closed_by) VALUES('2025-02',1,'closed','{}','x',1)"));
  // The last row is the stale one: it keeps revision 0 while the counter is moved to 4 below. In
  // the row for users 2 and 3, user 2 is valid and comes first, which puts the rollback to the
  // test.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {body(new_plan_, "2025-03-01", "null", many.c_str()), "請選擇 1～500 位不重複人員"},
      {body(new_plan_, "2025-03-01", "null", "[5,5]"), "請選擇 1～500 位不重複人員"},
      {body(new_plan_, "2025-03-01", "null", "[]"), "請選擇 1～500 位不重複人員"},
      {body(new_plan_, "2025-03-02", R"("2025-03-01")"), "結束日期不得早於開始日期"},
      {body(new_plan_, "2025-3-01", "null"), "日期需介於 2000～2100 年"},
      {body(-1, "2025-03-01", "null"), "無效的班表方案"},
      {body(new_plan_, "2025-01-15", "null"), "指派期間包含已月結月份，請先重開後更正"},
      {body(new_plan_, "2025-02-15", R"("2025-02-16")"), "指派期間包含已月結月份，請先重開後更正"},
      {body(new_plan_ + 100, "2025-03-01", "null"), "查無資料"},
      {body(new_plan_, "2025-03-01", "null", "[2,3]"), "人員 #3 不在可指派的任職範圍"},
      {body(new_plan_, "2025-03-01", "null", "[1,9]"), "找不到這位人員的在職身分"},
      {R"({"user_nos":[1],"plan_id":1,"from":"2025-03-01","revision":0,"reason":"r"})", std::string(kStaleRevision)},
  };
  const auto before = conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_wb_assignments").value();
  // The counter moves after the bodies were built, so all of them are out of date until the loop
  // updates them. A value other than 0 also shows that refusals do not reset it.
  ASSERT_TRUE(conn_->exec_script("UPDATE app_settings SET value='4' WHERE key='attendance_workbench_revision'"));
  for (auto& c : cases) {
    if (c.error != kStaleRevision) {
      auto at = c.body.find("\"revision\":");
      // Replaces the key and its number up to the next comma. This needs another field after the
      // revision, which body() provides with the reason.
      c.body.replace(at, c.body.find(',', at) - at, "\"revision\":4");
    }
    auto r = assign(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error) << c.body;
  }
  // A refused request must not advance the counter, or other clients would be told that their data
  // is stale for no reason.
  EXPECT_EQ(read_workbench_revision(*conn_).value(), 4);
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_wb_assignments").value(), before);
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM attendance_wb_assignments WHERE person_id=12")
                .value(),
            0);  // person 2 came before the refused person 3 and was rolled back with the request

  // A January range is fine while only February is closed; empty employment_end is no end.
  auto ok = assign(body(new_plan_, "2025-01-15", R"("2025-01-31")", "[1,4]"));
  // body() read the counter again for this request, so it carries 4 and passes the revision check.
  ASSERT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace veko::attendance_workbench
