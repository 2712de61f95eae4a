// Compensatory-leave allocation and the batches that expired with minutes left.
#include "comp_off/ledger.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::comp_off {
namespace {

// Builds a plain grant row for person 1 with no target batch. Its minutes may be used from the
// first date through the second.
CompGrant grant(std::int64_t id, std::int64_t minutes, std::string from, std::string until) {
  return CompGrant{id, 1, "grant", minutes, std::move(from), std::move(until), "weekday", std::nullopt, "", false};
}

// Minutes are drawn from the batch that ends soonest among those valid on the day of the use. The
// 180-minute use takes all 120 of batch 2 and then 60 of batch 1. The extra 120 takes the last 60
// of batch 1, and its other 60 finds nothing because batch 3 only starts on 02-20.
TEST(CompOffAllocation, SoonestValidBatchFirstAndShortfalls) {
  CompOffLedger l;
  l.grants = {grant(1, 120, "2025-01-01", "2025-03-31"), grant(2, 120, "2025-01-01", "2025-02-28"),
              grant(3, 60, "2025-02-20", "2025-06-30")};
  // A deduction aimed at batch 3 draws on that batch alone, even though it is dated before the
  // batch starts. It asks for 90 and finds 60, and the missing 30 joins the shortfall instead of
  // moving to another batch.
  l.grants.push_back(CompGrant{4, 1, "deduct", 90, "2025-01-05", "", "", 3, "", false});
  // Batch 2 has ended by the as-of date of 03-01, yet it still covers this February use, since
  // validity is judged on the day of the use. The zero-minute use takes nothing.
  l.uses = {{"2025-02-10", 7, 180}, {"2025-01-01", 8, 0}};
  auto a = allocate_comp_off_usage(l, {{"2025-02-11", 120}}, "2025-03-01", std::nullopt);
  // The deduct row yields no batch of its own. The size is asserted because the indexing below
  // would run past a shorter list.
  ASSERT_EQ(a.batches.size(), 3u);
  EXPECT_EQ(a.batches[0].id, 2);  // February first
  EXPECT_EQ(a.batches[0].remaining, 0);
  EXPECT_EQ(a.batches[1].id, 1);
  EXPECT_EQ(a.batches[1].remaining, 0);  // 60 of the use, then 60 of the extra
  EXPECT_EQ(a.batches[2].remaining, 0);  // the targeted deduction took its 60
  EXPECT_EQ(a.shortfall, 30 + 60);       // 30 the deduction lacked, 60 of the extra no valid batch held
  EXPECT_EQ(a.usable, 0);

  CompOffLedger early;
  early.grants = {grant(1, 60, "2025-03-01", "2025-03-31")};
  early.uses = {{"2025-02-27", 1, 60}};
  EXPECT_EQ(allocate_comp_off_usage(early, {}, "2025-03-15", std::nullopt).shortfall, 0);  // before the first row: ignored
  // With a first row from 02-01, the use of 02-27 is no longer earlier than the whole ledger, so
  // it now counts. This batch ended on 02-02 and the other starts on 03-01, so its 60 minutes
  // become shortfall, while the later batch stays whole.
  early.grants.insert(early.grants.begin(), grant(0, 10, "2025-02-01", "2025-02-02"));
  auto b = allocate_comp_off_usage(early, {}, "2025-03-15", std::nullopt);
  EXPECT_EQ(b.shortfall, 60);  // not yet valid on its day
  EXPECT_EQ(b.usable, 60);
  EXPECT_EQ(b.expiring_soon, 60);
  EXPECT_EQ(b.earliest_expires_on.value(), "2025-03-31");
  EXPECT_EQ(b.expired_unused, 10);
}

TEST(CompOffExpired, BatchesEndingInTheRangeAndAtLeaving) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("c.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // Person ids 11 and 12 differ from user numbers 1 and 2, so mixing up the two would show in the
  // result.
  ASSERT_TRUE(conn->exec_script(
      "INSERT INTO users(user_no,name,employment_end) VALUES(1,'甲',''),(2,'乙','2025-03-10');"
      "DELETE FROM person_identity; INSERT INTO person_identity(id,user_no) VALUES(11,1),(12,2);"
      "INSERT INTO attendance_comp_grants(id,person_id,kind,minutes,granted_on,expires_on,pay_class,on_expiry) VALUES"
      "(1,11,'grant',120,'2025-01-01','2025-03-15','weekday','pay'),(2,11,'grant',60,'2025-01-01','2025-04-30','rest','void'),"
      "(3,12,'grant',90,'2025-01-01','2025-06-30','rest','void');"
      "INSERT INTO attendance_leave_requests(id,user_no,leave_type,start_date,end_date,status,reason,requested_by) VALUES"
      "(5,1,'comp_off','2025-03-03','2025-03-03','approved','',1),(6,1,'comp_off','2025-03-04','2025-03-04','pending','',1);"
      "INSERT INTO attendance_leave_days(request_id,user_no,leave_type,work_date,units,person_id) VALUES"
      "(5,1,'comp_off','2025-03-03',0.125,11),(6,1,'comp_off','2025-03-04',0.125,11);"));
  // With 480 minutes to a day, a leave of 0.125 units is 60 minutes. Grant 1 keeps 120 - 60 = 60,
  // so the pending request does not count. Grant 2 ends in April, outside the range, and is not
  // listed.
  auto list = expired_comp_off(*conn, "2025-03-01", "2025-03-31", 480).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            R"({"expires_on":"2025-03-15","grant_id":1,"pay_class":"weekday","person_id":11,"remaining_minutes":60,"user_no":1})");
  // Person 12 leaves on 03-10, inside the range, which brings in a batch that would have run until
  // 06-30. The row keeps that original end date.
  EXPECT_EQ(list[1].dump(),
            R"({"expires_on":"2025-06-30","grant_id":3,"on_expiry":"void","pay_class":"rest","person_id":12,"remaining_minutes":90,"user_no":2})");
}

}  // namespace
}  // namespace veko::comp_off
