// The month list evaluated on worker threads against the one-thread loop, on a
// database file with six people in the default group (Monday to Friday day
// shift) and the clock at 2025-03-28 12:00 local time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "attendance_exceptions/exceptions.h"
#include "attendance_groups/bootstrap.h"
#include "clock/clock.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko::attendance_exceptions {
namespace {

// Fixture for the month list. SetUp fills a database file through conn_, and each test then calls
// month() with different worker counts and compares the documents. The data is on disk rather than
// in memory because more than one connection has to read it.
class MonthWorkers : public ::testing::Test {
 protected:
  // The value is 2025-03-28 04:00 UTC in milliseconds, so local time here runs eight hours ahead.
  // clock_ has to be declared before scoped_, which is built from it.
  MonthWorkers() : clock_(1743134400000), scoped_(clock_) {}
  void SetUp() override {
    auto c = db::open_database(dir_.file("w.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(bootstrap_attendance_groups(*conn_));
    exec("INSERT INTO auth_accounts(id,username,password_hash,role) VALUES(5,'boss','x','admin')");
    for (int u = 1; u <= 6; ++u) {
      ASSERT_TRUE(conn_->execute("INSERT INTO users(user_no,name,employment_start) VALUES(?1,?2,'2020-01-01')", u,
                                 fmt::format("員工{}", u)));
      // Person ids are the user number plus ten, so user 2 is person 12, the one given unreadable
      // days in the last test.
      ASSERT_TRUE(conn_->execute("INSERT INTO person_identity(id,user_no) VALUES(?1,?2)", 10 + u, u));
      // Each person-day its own mix: whole days, late starts, a missing end, none.
      for (int d = 1; d <= 28; ++d) {
        const std::string date = fmt::format("2025-03-{:02}", d);
        // Shapes 0 and 3 are whole days, 1 starts at 09:20, 2 has no end punch and 4 has no
        // punches. User 1 on the 1st gives (7+1)%5 = 3, a whole day; on the 2nd it gives 4, so
        // nothing is inserted.
        const int shape = (u * 7 + d) % 5;
        if (shape == 4) continue;
        std::vector<const char*> times = {shape == 1 ? "09:20" : "08:50"};
        if (shape != 2) times.push_back("18:05");
        for (const char* t : times)
          ASSERT_TRUE(conn_->execute("INSERT INTO punches(user_no,date,time,source) VALUES(?1,?2,?3,'card')", u,
                                     date, t));
      }
    }
    // The leave covers the 17th and 18th for user 3, whose shapes are 3 and 4, so one leave day
    // has punches and the other has none. Neither row names a status, so both take the column
    // default.
    exec("INSERT INTO attendance_corrections(user_no,work_date,punch_date,punch_time,punch_kind,reason,created_by) "
         "VALUES(2,'2025-03-12','2025-03-12','18:00','out','忘了',1);"
         "INSERT INTO attendance_leave_requests(user_no,start_date,end_date,leave_type,reason,requested_by) "
         "VALUES(3,'2025-03-17','2025-03-18','sick','r',1)");
  }
  // A failed ASSERT returns only from this helper. The caller runs on, with the test already
  // marked as failed.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }
  Result<nlohmann::ordered_json> month(std::size_t workers) { return month_exceptions(*conn_, "2025-03", workers); }

  test::FakeClock clock_;
  ScopedClock scoped_;
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(MonthWorkers, WorkersGiveTheOneThreadDocumentByteForByte) {
  auto one = month(1);
  // This reference points into the document held by one, so it must not be used after one is
  // assigned again below.
  ASSERT_TRUE(one) << one.error().message;
  // An acknowledged item must come out the same on every connection.
  const auto& first = (*one)["items"][0];
  ASSERT_TRUE(first["ackable"].get<bool>()) << first.dump();
  ASSERT_TRUE(conn_->execute("INSERT INTO attendance_exception_acks(person_id,work_date,kind,fingerprint,reason,"
                             "acked_by) VALUES(?1,?2,?3,?4,'出差',5)",
                             first["person_id"].get<std::int64_t>(), first["date"].get<std::string>(),
                             first["kind"].get<std::string>(), first["fingerprint"].get<std::string>()));
  // The list is built again so that the reference document already contains the acknowledgement.
  one = month(1);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["acked"], 1);
  EXPECT_GT((*one)["items"].size(), 40u);
  // Each kind must occur at least once, or the comparison below would say nothing about it.
  for (const char* kind : {"late_early", "missing", "absent", "pending"})
    EXPECT_GT((*one)["counts"][kind].get<int>(), 0) << kind;
  for (std::size_t workers : {2u, 3u, 4u}) {
    auto many = month(workers);
    ASSERT_TRUE(many) << many.error().message;
    // Comparing the dumped text also catches a different order of items or keys, which depends on
    // how the workers' results are joined.
    EXPECT_EQ(many->dump(), one->dump()) << workers;
  }
  EXPECT_TRUE(conn_->is_autocommit());
}

TEST_F(MonthWorkers, AWriterHoldingTheLockLeavesTheListToOneConnection) {
  auto one = month(1);
  ASSERT_TRUE(one) << one.error().message;
  auto writer = db::open_database(dir_.file("w.db"));
  ASSERT_TRUE(writer) << writer.error().message;
  // BEGIN IMMEDIATE takes SQLite's single write lock at once, while other connections can still
  // read. The list must therefore succeed and match the document made before the lock.
  ASSERT_TRUE(writer->exec_script("BEGIN IMMEDIATE"));
  auto many = month(4);
  ASSERT_TRUE(many) << many.error().message;
  EXPECT_EQ(many->dump(), one->dump());
  EXPECT_TRUE(conn_->is_autocommit());
  ASSERT_TRUE(writer->exec_script("ROLLBACK"));
}

// The later date is inserted first, so insertion order cannot produce the expected answer. The
// one-thread loop must report 2025-03-06, and the worker runs must return that same message
// whichever day is reached first.
TEST_F(MonthWorkers, TheEarliestFailingDateWins) {
  // Two days whose published arrangement cannot be read, each failing its own way.
  for (auto [date, field] : {std::pair{"2025-03-07", "late_field"}, std::pair{"2025-03-06", "early_field"}})
    ASSERT_TRUE(conn_->execute("INSERT INTO attendance_wb_published(person_id,work_date,payload,reason,created_by) "
                               "VALUES(12,?1,?2,'r',1)",
                               date, fmt::format(R"({{"day_type":"work","{}":1,"shifts":[]}})", field)));
  auto one = month(1);
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().message.find("early_field"), std::string::npos) << one.error().message;
  for (std::size_t workers : {2u, 4u}) {
    auto many = month(workers);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message, one.error().message) << workers;
  }
}

}  // namespace
}  // namespace veko::attendance_exceptions
