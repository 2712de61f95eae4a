// Punches stored for a closed work month become late-punch items of that month;
// the clock at 2024-06-10 12:00 local time.
#include <gtest/gtest.h>

#include "attendance_exceptions/exceptions.h"
#include "attendance_month_close.h"
#include "clock/clock.h"
#include "db/open.h"
#include "event/roveva_events.h"
#include "event_neighbours.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

// Checks that a punch arriving after its work month was closed is listed as a late punch of that
// month, and that clock text splits into minutes. Two punches go in on the same calendar day,
// after the close rows are in place, and the exceptions of both months are then read back.
TEST(LatePunch, AnEarlyPunchOfJuneFirstBelongsToClosedMay) {
  test::FakeClock clock(1718006400000);
  ScopedClock scoped(clock);
  test::TempDir dir;
  auto conn = db::open_database(dir.file("l.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  install_event_neighbours();
  // Version 1 was reopened and version 2 closed again, so May has to count as closed although an
  // older row says otherwise.
  ASSERT_TRUE(conn->exec_script("INSERT INTO users(user_no,name) VALUES(7,'甲');"
                                "INSERT INTO attendance_period_closes(month,version,status,snapshot_json,"
                                "snapshot_sha256,closed_by) VALUES('2024-05',1,'reopened','{}','x',1),"
                                "('2024-05',2,'closed','{}','x',1)"));
  ASSERT_TRUE(event::insert_punch(*conn, 7, "2024-06-01", "02:10", "device"));
  ASSERT_TRUE(event::insert_punch(*conn, 7, "2024-06-01", "08:00", "device"));
  auto doc = attendance_exceptions::month_exceptions(*conn, "2024-05");
  ASSERT_TRUE(doc) << doc.error().message;
  // Of the two punches, 02:10 still belongs to the work day of May 31, while 08:00 belongs to
  // June, which has no close row.
  EXPECT_EQ((*doc)["counts"]["late_punch"], 1);
  const auto& item = (*doc)["items"].back();
  EXPECT_EQ(item["kind"], "late_punch");
  EXPECT_EQ(item["date"], "2024-06-01");
  EXPECT_EQ(item["reason"], "月結後收到 1 筆打卡（02:10），重新月結時併入");
  auto june = attendance_exceptions::month_exceptions(*conn, "2024-06");
  ASSERT_TRUE(june);
  EXPECT_EQ((*june)["counts"]["late_punch"], 0);
}

TEST(SplitClockMinutes, SignedPartsWithoutRangeCheck) {
  // The result is hours times 60 plus minutes, each part with its own sign: -1:30 gives -60 + 30 =
  // -30, and 25:99 gives 1500 + 99 = 1599.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"8:30", 510}, {"-1:30", -30}, {"25:99", 1599}, {"0830", std::nullopt}, {"+1:+2", 62}, {"1:", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(split_clock_minutes(text), want) << text;
}

}  // namespace
}  // namespace veko
