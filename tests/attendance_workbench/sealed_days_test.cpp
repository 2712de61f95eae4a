// Sealed days of closed months, the per-thread sealed-month list and its scope,
// the context's person identities and the group's punch admission.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "attendance_workbench/sealed_days.h"
#include "clock/datetime_text.h"
#include "core/sha256.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::attendance_workbench {
namespace {

class Sealed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("s.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
  }

  // A close of the month whose snapshot holds person 1 on the month's 5th with `mark`.
  void close(const std::string& month, int version, int mark, bool break_digest = false) {
    const std::string snapshot = fmt::format(
        R"({{"month":"{0}","daily_rows":[{{"engine":"workbench_v1","person_id":1,"date":"{0}-05","mark":{1},"status":"正常"}},)"
        R"({{"engine":"legacy","person_id":2,"date":"{0}-05"}},{{"engine":"workbench_v1","person_id":"3","date":"{0}-05"}}]}})",
        month, mark);
    std::string digest = sha256_hex(snapshot);
    if (break_digest) digest[10] = digest[10] == '0' ? '1' : '0';
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_period_closes(month,version,status,snapshot_json,"
                               "snapshot_sha256,closed_by) VALUES(?1,?2,'closed',?3,?4,1)",
                               month, version, snapshot, digest));
  }

  EvalContext context() {
    return new_eval_context(*conn_, *parse_date_with("2025-01-01", "%Y-%m-%d"),
                            *parse_date_with("2025-12-31", "%Y-%m-%d"));
  }

  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(Sealed, RecordsOfClosedMonths) {
  close("2025-01", 1, 1);
  close("2025-01", 2, 2);  // the newer close wins
  close("2025-02", 1, 7, true);
  EvalContext ctx = context();
  auto r = sealed_day_record(ctx, 1, "2025-01-05");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->dump(),
            R"({"close_version":2,"date":"2025-01-05","engine":"workbench_v1","frozen":true,"mark":2,"person_id":1,"status":"正常"})");

  struct Case {
    std::int64_t person;
    const char* date;
    const char* expected;  // "none", "record" or the error
  } cases[] = {
      {1, "2025-01-06", "none"},  // no row for that day: evaluated live
      {2, "2025-01-05", "none"},  // another engine
      {3, "2025-01-05", "none"},  // person id not an integer
      {1, "2025-02-05", "error"},
      {9, "2025-02-28", "error"},  // every day of the broken month
      {1, "2025-03-05", "none"},   // not closed
  };
  for (int round = 0; round < 2; ++round) {  // the failure is not cached
    for (const auto& c : cases) {
      auto got = sealed_day_record(ctx, c.person, c.date);
      if (std::string(c.expected) == "error") {
        ASSERT_FALSE(got) << c.date;
        EXPECT_EQ(got.error().message, kSealedDigestMismatch) << c.date;
      } else {
        ASSERT_TRUE(got) << c.date << ": " << got.error().message;
        EXPECT_FALSE(*got) << c.person << " " << c.date;
      }
    }
  }
  // A stored digest in capitals does not match.
  ASSERT_TRUE(conn_->exec_script("UPDATE attendance_period_closes SET snapshot_sha256=upper(snapshot_sha256) "
                                 "WHERE month='2025-01' AND version=2"));
  EvalContext fresh = context();
  auto upper = sealed_day_record(fresh, 1, "2025-01-05");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, kSealedDigestMismatch);
}

TEST_F(Sealed, ThreadListKeepsFourMonthsWhileAScopeIsOpen) {
  for (int m = 1; m <= 5; ++m) close(fmt::format("2025-{:02}", m), 1, m);
  std::thread([&] {
    {
      EvalScope outer;
      {
        EvalScope inner;
        EvalContext ctx = context();
        for (int m = 1; m <= 5; ++m) ASSERT_TRUE(sealed_day_record(ctx, 1, fmt::format("2025-{:02}-05", m)));
        EXPECT_EQ(scoped_sealed_months(), 4u);
        EXPECT_EQ(scoped_sealed_month("2025-01", 1, sha256_hex("x")), nullptr);
      }
      EXPECT_EQ(scoped_sealed_months(), 4u);  // the outer scope is still open

      // A new context on the thread reuses the parsed months: a snapshot changed
      // behind the digest goes unnoticed for months 2 to 5, not for month 1.
      ASSERT_TRUE(conn_->exec_script("UPDATE attendance_period_closes SET snapshot_json=snapshot_json||' '"));
      EvalContext again = context();
      EXPECT_TRUE(sealed_day_record(again, 1, "2025-03-05"));
      auto first = sealed_day_record(again, 1, "2025-01-05");
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().message, kSealedDigestMismatch);

      // Closing month 3 again replaces its entry; the list never holds a month twice.
      ASSERT_TRUE(conn_->exec_script("UPDATE attendance_period_closes SET status='reopened' WHERE month='2025-03'"));
      close("2025-03", 2, 33);
      EvalContext third = context();
      auto m3 = sealed_day_record(third, 1, "2025-03-05");
      ASSERT_TRUE(m3 && *m3);
      EXPECT_EQ((**m3)["mark"], 33);
      EXPECT_EQ((**m3)["close_version"], 2);
      EXPECT_EQ(scoped_sealed_months(), 4u);
    }
    EXPECT_EQ(scoped_sealed_months(), 0u);
    // Outside a scope nothing is kept on the thread: the changed snapshot fails.
    EvalContext outside = context();
    EXPECT_FALSE(sealed_day_record(outside, 1, "2025-04-05"));
    EXPECT_EQ(scoped_sealed_months(), 0u);
  }).join();
}

TEST_F(Sealed, ContextPersonIdentities) {
  ASSERT_TRUE(conn_->exec_script("INSERT INTO users(user_no,name) VALUES(7,'甲'),(8,'乙');"
                                 "INSERT INTO person_identity(id,user_no,retired_at) VALUES(20,7,'2024-01-01'),"
                                 "(40,8,'2024-01-01');"
                                 "INSERT INTO person_identity(id,user_no) VALUES(30,7);"));
  EvalContext ctx = context();
  EXPECT_EQ(context_person_id(ctx, 7).value(), 30);  // the retired identity is skipped
  EXPECT_EQ(context_person_id(ctx, 8).value(), std::nullopt);
  EXPECT_EQ(context_person_id(ctx, 9).value(), std::nullopt);
}

TEST(PunchAdmission, ByGroup) {
  attendance_groups::AttendanceGroup listed, any, no_card;
  listed.device_keys = {"dev-1"};
  no_card.punch_card = false;
  struct Case {
    const attendance_groups::AttendanceGroup* group;
    bool correction;
    const char* source;
    const char* device;
    bool allowed;
  } cases[] = {
      {&listed, false, "device", "dev-2", false}, {&listed, false, "device", "dev-1", true},
      {&listed, true, "device", "dev-2", true},   {&listed, false, "mobile_gps", "", true},
      {&any, false, "device", "dev-9", true},     {&no_card, false, "device", "dev-9", false},
      {&no_card, false, "mobile_ip", "", true},   {&no_card, true, "", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(punch_allowed_by_group(*c.group, c.correction, c.source, c.device), c.allowed)
        << c.source << " " << c.device << " " << c.correction;
}

}  // namespace
}  // namespace veko::attendance_workbench
