// Confirming the shift of an auto day: the checks, the insert under the
// revision counter, and which confirmation applies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_workbench/confirmations.h"
#include "attendance_workbench/versions.h"
#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_workbench {
namespace {

// Sets up one person whose plan offers two possible shifts each day and one person with no plan,
// then confirms shifts through confirm(), which wraps the write in a transaction and commits only
// on success. The tests cover the reason's length, requests that must write nothing, and which of
// several stored confirmations applies. The member closed_ names the month that confirm() reports
// as locked.
class Confirm : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("c.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Candidate 0 runs 09:00-18:00. Candidate 1 runs from 22:00 to minute 1800, which is 1440 +
    // 360, or 06:00 on the next day.
    const std::string day = R"({"day_type":"auto","shifts":[{"name":"日","segments":[{"start":540,"end":1080}]},)"
                            R"({"name":"夜","segments":[{"start":1320,"end":1800}]}],"note":""})";
    std::string days;
    // A fixed plan takes one entry per weekday. Seven equal entries make any date offer the same
    // two candidates.
    for (int i = 0; i < 7; ++i) days += (i ? "," : "") + day;
    // The groups are removed so that person 12, who gets no assignment, cannot pick up a plan
    // through a group.
    ASSERT_TRUE(conn_->exec_script("DELETE FROM attendance_groups; DELETE FROM attendance_group_history;"
                                   "INSERT INTO users(user_no,name) VALUES(1,'甲'),(2,'乙');"
                                   "INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2);"));
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_versions(family,kind,name,payload,created_by) "
                               "VALUES(0,'plan','P',?1,1)",
                               R"({"name":"P","mode":"fixed","days":[)" + days + R"(],"cycle_start":""})"));
    plan_ = conn_->last_insert_rowid();
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_assignments(person_id,plan_id,starts_on,created_by) "
                               "VALUES(11,?1,'2025-01-01',0)",
                               plan_));
  }

  Result<nlohmann::json> confirm(ConfirmRequest r) {
    auto tx = db::Transaction::begin(*conn_, db::TxMode::Immediate);
    if (!tx) return std::unexpected(tx.error());
    // The callback stands for the month lock: it returns a message when the date lies in the
    // closed month and nothing otherwise.
    auto out = confirm_auto_shift(*conn_, 3, r, [&](std::string_view date) -> std::optional<std::string> {
      // The first seven characters of the date are its year and month. The default "none" can
      // never equal them, so nothing is locked until a test sets closed_.
      if (date.substr(0, 7) == closed_) return fmt::format("{} 已完成月結並鎖定", closed_);
      return std::nullopt;
    });
    if (out) {
      auto c = tx->commit();
      if (!c) return std::unexpected(c.error());
    }
    return out;
  }

  std::int64_t count(const char* sql) { return conn_->query_value<std::int64_t>(sql).value(); }

  test::TempDir dir_;
  std::optional<db::Connection> conn_;
  std::int64_t plan_ = 0;
  std::string closed_ = "none";
};

// The two limits count differently. "  ab  " fails because only 2 characters remain after
// trimming, while 298 letters plus 3 spaces fail because the untrimmed text is 301 long.
TEST_F(Confirm, ReasonLimits) {
  struct Case {
    std::string reason;
    bool ok;
  } cases[] = {{"  ab  ", false}, {"abc", true}, {std::string(297, 'x') + "   ", true},
               {std::string(298, 'x') + "   ", false}, {"班別確", true}, {"", false}};
  // The check returns an error text or nothing, so an empty result means the reason is accepted.
  // The size is printed in place of the text because some reasons are very long.
  for (const auto& c : cases) EXPECT_EQ(!check_confirmation_reason(c.reason), c.ok) << c.reason.size();
  EXPECT_EQ(check_confirmation_reason("ab").value(), "確認原因需為 3～300 個字");
}

TEST_F(Confirm, RefusalsWriteNothing) {
  // This is the first published row in a new database, so its id is 1, the source revision used
  // for 2025-03-06 below. The revision matches, and the refusal comes from the rest day having no
  // candidates.
  ASSERT_TRUE(conn_->exec_script("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                                 "VALUES(11,'2025-03-06','{\"day_type\":\"rest\"}','r',1)"));
  // The request for 2025-03-31 picks index 0, the day shift that ends in March. It is still
  // refused, so the lock must look beyond the chosen candidate.
  closed_ = "2025-04";
  // A request gives person, date, candidate index, source revision and reason. A day that comes
  // from a plan has the negated plan id as its revision, so -plan_ is current and -plan_ - 1 is
  // outdated. Index 2 is one past the last candidate.
  struct Case {
    ConfirmRequest request;
    std::string error;
  } cases[] = {
      {{12, "2025-03-05", 0, -plan_, "原因文字"}, "該日尚無班表"},
      {{11, "2025-03-05", 0, -plan_ - 1, "原因文字"}, "班表已更新，請重新載入後確認"},
      {{11, "2025-03-05", 2, -plan_, "原因文字"}, "只能確認該日允許的候選班別"},
      {{11, "2025-03-05", -1, -plan_, "原因文字"}, "只能確認該日允許的候選班別"},
      {{11, "2025-03-06", 0, 1, "原因文字"}, "只能確認該日允許的候選班別"},
      {{11, "2025-03-31", 0, -plan_, "原因文字"}, "2025-04 已完成月結並鎖定"},  // the night candidate ends in April
  };
  for (const auto& c : cases) {
    auto r = confirm(c.request);
    ASSERT_FALSE(r) << c.request.date << " " << c.request.index;
    EXPECT_EQ(r.error().message, c.error) << c.request.date << " " << c.request.index;
  }
  // Confirmations, the revision counter and the audit log must all be untouched; checking one
  // alone would miss a partial write.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attendance_wb_confirmations"), 0);
  EXPECT_EQ(read_workbench_revision(*conn_).value(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM auth_audit WHERE action='attendance_workbench_confirm'"), 0);
}

TEST_F(Confirm, InsertAndTheConfirmationInForce) {
  auto first = confirm({11, "2025-03-05", 1, -plan_, "夜班支援"});
  ASSERT_TRUE(first) << first.error().message;
  // The JSON library sorts object keys by name, so msg comes before ok in the dump.
  EXPECT_EQ(first->dump(), R"({"msg":"班別已確認，出勤已依該班別重新核對，原始打卡保留。","ok":true})");
  // The same source revision is accepted again, because a confirmation advances the workbench
  // counter but does not change the day's arrangement.
  ASSERT_TRUE(confirm({11, "2025-03-05", 0, -plan_, "改回日班"}));
  EXPECT_EQ(read_workbench_revision(*conn_).value(), 2);
  EXPECT_EQ(conn_->query_value<std::string>("SELECT target FROM auth_audit WHERE action='attendance_workbench_confirm' "
                                            "ORDER BY id LIMIT 1")
                .value(),
            "person=11;date=2025-03-05;candidate=1;reason=夜班支援");

  // A confirmation of an older revision of the day stays in the table but does not apply.
  ASSERT_TRUE(conn_->exec_script("INSERT INTO attendance_wb_confirmations(person_id,work_date,source_revision,"
                                 "shift_index,reason,created_by) VALUES(11,'2025-03-05',77,1,'old',1)"));
  auto from = *parse_date_with("2025-03-01", "%Y-%m-%d"), to = *parse_date_with("2025-03-31", "%Y-%m-%d");
  // Both contexts must give the same answers by different routes: the first covers all of March
  // and the second only 03-01, so 03-05 falls outside it.
  EvalContext inside = new_eval_context(*conn_, from, to);
  EvalContext outside = new_eval_context(*conn_, from, from);
  for (EvalContext* ctx : {&inside, &outside}) {
    // Two confirmations exist for this revision, 1 and then 0, and the later one applies.
    EXPECT_EQ(confirmed_shift_index(*ctx, 11, "2025-03-05", -plan_).value(), 0);
    // The row for revision 77 was inserted last, yet it answers only for 77. Revision 78 has no
    // row and gives nothing, not the nearest match.
    EXPECT_EQ(confirmed_shift_index(*ctx, 11, "2025-03-05", 77).value(), 1);
    EXPECT_EQ(confirmed_shift_index(*ctx, 11, "2025-03-05", 78).value(), std::nullopt);
    EXPECT_EQ(confirmed_shift_index(*ctx, 12, "2025-03-05", -plan_).value(), std::nullopt);
  }
  // The range is loaded into the context on the first lookup of a date inside it.
  EXPECT_TRUE(inside.confirmations.has_value());
  EXPECT_FALSE(outside.confirmations.has_value());  // 03-05 lies outside its range: single-row query
}

}  // namespace
}  // namespace veko::attendance_workbench
