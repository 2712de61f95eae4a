// Leave types as stored, their labels and the leave-day length.
#include <gtest/gtest.h>

#include "db/open.h"
#include "leave_types/leave_types.h"
#include "support/temp_dir.h"

namespace veko::leave_types {
namespace {

// Each test opens its own database in a fresh directory, so the updates and deletes below cannot
// reach another test.
TEST(LeaveTypes, SeededTypesReadInListOrder) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  auto types = list_leave_types(*conn);
  ASSERT_TRUE(types) << types.error().message;
  // This has to stop the test on failure, because front() on an empty list would be undefined.
  ASSERT_GE(types->size(), 6u);
  EXPECT_EQ(types->front().code, "annual");
  EXPECT_EQ(types->front().quota_mode, "statutory_annual");
  EXPECT_TRUE(types->front().builtin);
  for (size_t i = 1; i < types->size(); ++i) EXPECT_LE((*types)[i - 1].sort_order, (*types)[i].sort_order);

  auto sick = leave_type_by_code(*conn, "sick");
  ASSERT_TRUE(sick && *sick);
  EXPECT_EQ((*sick)->default_annual_days, 30);
  // An unknown code is a successful read with an empty optional, so value() is valid here and only
  // the inner optional is empty.
  EXPECT_FALSE(leave_type_by_code(*conn, "nope").value().has_value());

  ASSERT_TRUE(conn->exec_script("UPDATE attendance_leave_types SET enabled=0,label='病' WHERE code='sick'"));
  EXPECT_FALSE(leave_type_by_code(*conn, "sick").value()->enabled);  // disabled types are still found
  EXPECT_EQ(leave_type_label(*conn, "sick"), "病");
  EXPECT_EQ(leave_type_label(*conn, "menstrual_gone"), "其他");
  ASSERT_TRUE(conn->exec_script("DELETE FROM attendance_leave_types WHERE code='personal'"));
  // Once its row is gone, this code still yields its own label, while the unknown code above ends
  // at the general 其他.
  EXPECT_EQ(leave_type_label(*conn, "personal"), "事假");

  // SQLite keeps 'x' as text even in an integer column, which is how a mistyped value can be
  // stored at all.
  ASSERT_TRUE(conn->exec_script("UPDATE attendance_leave_types SET sort_order='x' WHERE code='official'"));
  EXPECT_FALSE(leave_type_by_code(*conn, "official"));  // a mistyped column fails the read
  EXPECT_FALSE(list_leave_types(*conn));
  // The label lookup does not pass the read error on; it answers with a label for the code.
  EXPECT_EQ(leave_type_label(*conn, "official"), "公假");
}

TEST(LeaveTypes, LeaveDayMinutesFromTheSetting) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("t.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  // Removing the row first tests the fallback of 480 minutes for an absent setting.
  ASSERT_TRUE(conn->exec_script("DELETE FROM app_settings WHERE key='attendance_leave_day_minutes'"));
  EXPECT_EQ(leave_day_minutes(*conn).value(), 480);
  // The accepted range is 60 to 1440 with both ends included: 59 and 1441 fall back to 480. One
  // leading plus sign is accepted, but spaces, a minus sign, decimals and empty text are not.
  struct Case {
    const char* stored;
    std::int64_t minutes;
  } cases[] = {{"450", 450}, {"+450", 450}, {"60", 60}, {"1440", 1440}, {"59", 480}, {"1441", 480},
               {" 450", 480}, {"450 ", 480}, {"+-450", 480}, {"-450", 480}, {"4.5", 480}, {"", 480}};
  // The row must exist before the loop, since an UPDATE on an absent key would succeed without
  // changing anything.
  ASSERT_TRUE(conn->exec_script("INSERT INTO app_settings(key,value) VALUES('attendance_leave_day_minutes','')"));
  for (const auto& c : cases) {
    auto st = conn->prepare("UPDATE app_settings SET value=?1 WHERE key='attendance_leave_day_minutes'");
    ASSERT_TRUE(st);
    st->bind_all(std::string_view(c.stored));
    ASSERT_TRUE(st->run());
    EXPECT_EQ(leave_day_minutes(*conn).value(), c.minutes) << "'" << c.stored << "'";
  }
}

}  // namespace
}  // namespace veko::leave_types
