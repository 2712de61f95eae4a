// Whether a stored preview still matches a recomputation, and how a difference
// is told.
#include "payroll/diff_health.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "clock/clock.h"
#include "core/sha256.h"
#include "db/open.h"
#include "payroll/snapshot.h"
#include "support/fake_clock.h"
#include "support/payroll/month.h"
#include "support/temp_dir.h"

namespace veko::payroll {
namespace {

using nlohmann::json;

// Integers get thousands separators, but the largest unsigned 64-bit value lies beyond the signed
// range and is printed plain. Strings appear without JSON quotes, and null has a wording of its
// own.
TEST(DiffValueText, Values) {
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {nullptr, "（無）"},
      {30000, "30,000"},
      {-1234, "-1,234"},
      {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {6.5, "6.5"},
      {"table", "table"},
      {true, "true"},
      {json::array({1, 2}), "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_value_text(c.value), c.text) << c.value.dump();
}

// The path is a JSON pointer to the first difference, with array positions counted from 0. Each
// step starts again from a copy of a, so exactly one change is present at a time.
TEST(FirstDifferencePath, FollowsTheFirstDifferingMember) {
  const json a = json::parse(R"({"people":[{"items":[{"amount":1},{"amount":2},{"amount":3}]}],"x":1})");
  json b = a;
  b["people"][0]["items"][2]["amount"] = 4;
  EXPECT_EQ(first_difference_path(a, b), "/people/0/items/2/amount");
  b = a;
  b["people"][0]["items"].push_back({{"amount", 5}});
  EXPECT_EQ(first_difference_path(a, b), "/people/0/items") << "arrays of different lengths stop there";
  b = a;
  b["y"] = 1;
  EXPECT_EQ(first_difference_path(a, b), "/y") << "a key only the new object has";
}

// The fixture leaves one person with one item in a closed month. A test stores a preview of it,
// changes the data underneath and reads the reported reasons.
class Staleness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conn_) << conn_.error().message;
    month_.official_tables();
    user_ = month_.staff({.name = "林", .base = 30000});
    month_.item(user_, "2025-03", {.kind = "earning", .label = "獎勵", .amount = 1000});
    month_.close("2025-03");
  }
  // A preview of the month as the calculate route stores it, with `edit` applied first.
  std::int64_t preview(const std::function<void(json&)>& edit = nullptr, int version = 1) {
    // The edit comes before the text is made and hashed, so an altered preview still passes the
    // integrity check and is judged on its content.
    auto doc = compute_payroll_snapshot(*conn_, "2025-03");
    EXPECT_TRUE(doc) << doc.error().message;
    if (edit) edit(*doc);
    const std::string text = snapshot_text(*doc);
    auto r = conn_->execute("INSERT INTO payroll_runs(month,version,status,snapshot_json,snapshot_sha256,created_by) "
                            "VALUES('2025-03',?1,'preview',?2,?3,1)",
                            version, text, sha256_hex(text));
    EXPECT_TRUE(r) << r.error().message;
    // The id must be read right after the insert, as a later insert on this connection would
    // replace it.
    return conn_->last_insert_rowid();
  }
  // An empty string means that the preview is still current. The prefix separates a run that
  // cannot be checked from one that has reasons against it.
  std::string reasons(std::int64_t id) {
    auto got = payroll_run_staleness(*conn_, id);
    if (!got) return "error: " + got.error().message;
    return fmt::format("{}", fmt::join(*got, " | "));
  }

  test::FakeClock fake;
  ScopedClock scoped{fake};
  test::TempDir dir_;
  Result<db::Connection> conn_ = db::open_database(dir_.file("veko.db"));
  test::PayrollMonth month_{*conn_};
  std::uint32_t user_ = 0;
};

// Members that an older form lacks or has in addition, and a later generation time, must not count
// as changed data; otherwise stored previews would turn stale without any edit.
TEST_F(Staleness, UnchangedDataEvenFromAnOlderSnapshotForm) {
  const auto id = preview([](json& doc) {
    doc["industry_template"] = "retail";
    for (const char* k : {"late_bonus_method", "late_early_deduct", "bonus_pay_types"}) doc["pay_rules"].erase(k);
    doc["people"][0]["inputs"].erase("disaster_rate_source");
  });
  fake.advance(std::chrono::hours(1));
  EXPECT_EQ(reasons(id), "");
}

TEST_F(Staleness, ChangesArePersonByPersonAndFieldByField) {
  const auto id = preview();
  ASSERT_TRUE(conn_->execute("UPDATE payroll_items SET amount=1500"));
  // The first close has to be reopened before the month can be closed again as v2, which is the
  // first reason expected. Raising the item by 500 then shows twice: in the item itself and in the
  // net pay, 29,835 to 30,335.
  ASSERT_TRUE(conn_->execute("UPDATE attendance_period_closes SET status='reopened'"));
  month_.close("2025-03");
  EXPECT_EQ(reasons(id), "資料已變更：考勤月結 v1 → v2 | 資料已變更：林「獎勵」1,000 → 1,500 | 資料已變更：林 實發 "
                         "29,835 → 30,335");
}

TEST_F(Staleness, StoredBlockersAndAFailingRecomputation) {
  month_.item(user_, "2025-03", {.label = "甲", .amount = 10, .origin = "unknown"});
  month_.item(user_, "2025-03", {.label = "乙", .amount = 20, .origin = "unknown"});
  // The preview is taken after both items of unknown origin exist, so the blockers are part of its
  // stored text.
  const auto id = preview();
  const std::string blockers =
      "林「甲」無法判斷是舊考勤帶入還是人工項目；請在健檢區標記後重新試算 | 林「乙」無法判斷是舊考勤帶入還是人工項目；請在健檢區標記後重新試算";
  EXPECT_EQ(reasons(id), blockers);
  // The recomputation now fails on the hire date. That failure is added as one more reason after
  // the stored blockers and does not replace them with an error.
  ASSERT_TRUE(conn_->execute("UPDATE users SET employment_start='2025/01/02'"));
  EXPECT_EQ(reasons(id), blockers + " | 目前無法重算：人員 #1 的到職日資料「2025/01/02」無效；請修正後再試算");
}

TEST_F(Staleness, RunsThatCannotBeChecked) {
  const auto old = preview();
  const auto newer = preview(nullptr, 2);
  EXPECT_EQ(reasons(old), "error: v1 不是本月最新的試算，只能定稿最新一筆（v2）");
  EXPECT_EQ(reasons(newer + 10), "error: 找不到薪資試算");
  // This run is still not the newest, yet the message is now about its status, so the status is
  // checked before the version.
  ASSERT_TRUE(conn_->execute("UPDATE payroll_runs SET status='reopened' WHERE id=?1", old));
  EXPECT_EQ(reasons(old), "error: v1 不是待覆核的試算");
  // A trailing space leaves the JSON valid and equal in content, so it is the hash of the exact
  // text that detects it.
  ASSERT_TRUE(conn_->execute("UPDATE payroll_runs SET snapshot_json=snapshot_json||' ' WHERE id=?1", newer));
  EXPECT_EQ(reasons(newer), "error: 試算快照完整性驗證失敗");
}

}  // namespace
}  // namespace veko::payroll
