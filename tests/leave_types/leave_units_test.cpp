// Minimum leave units and yearly entitlements of stored leave types.
#include "leave_types/leave_units.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::leave_types {
namespace {

// Members are destroyed in reverse order, so the connection closes before the directory object
// that holds its file goes away.
class LeaveUnitsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  db::Connection conn = std::move(*db::open_database(dir.file("u.db")));

  // Stores one leave type through raw SQL, so a test can use units such as 45 minutes. A row that
  // conflicts on a unique key is replaced. ASSERT_TRUE returns from this helper only, not from the
  // calling test.
  void type(std::string_view code, std::string_view label, int unit, std::string_view quota = "unlimited",
            double days = 0) {
    ASSERT_TRUE(conn.exec_script(fmt::format(
        "INSERT OR REPLACE INTO attendance_leave_types(code,label,payroll_as,min_unit_minutes,quota_mode,"
        "default_annual_days) VALUES('{}','{}','other',{},'{}',{});",
        code, label, unit, quota, days)));
  }
};

TEST_F(LeaveUnitsTest, MinimumUnitByDurationKind) {
  type("u0", "無限", 0);
  type("u30", "半時假", 30);
  type("u60", "事假甲", 60);
  type("u240", "半日假", 240);
  type("u480", "整日假", 480);
  type("u45", "怪單位", 45);
  // An empty message means the request is accepted. For hourly requests the minutes must divide by
  // the unit: 90 passes for 30, but 45 leaves 15 and is refused, and 90 leaves 30 against 60.
  // Units of 240 and 480 look at the kind instead, so even exactly 240 or 480 minutes given as
  // hours is refused. The odd unit 45 and an unknown code set no limit.
  struct Case {
    const char* code;
    const char* kind;
    std::int64_t minutes;
    std::optional<std::string> message;
  } cases[] = {
      {"u0", "hours", 7, {}},
      {"u30", "hours", 0, {}},
      {"u30", "hours", 90, {}},
      {"u30", "hours", 45, "「半時假」最小請假單位是半小時，請調整起訖時間"},
      {"u30", "half_day", 45, {}},
      {"u60", "hours", 120, {}},
      {"u60", "hours", 90, "「事假甲」最小請假單位是 1 小時，請調整起訖時間"},
      {"u240", "half_day", 0, {}},
      {"u240", "hours", 240, "「半日假」最小請假單位是半日，請改用整日或半日"},
      {"u480", "full_day", 0, {}},
      {"u480", "half_day", 0, "「整日假」最小請假單位是全日，請改用整日"},
      {"u480", "hours", 480, "「整日假」最小請假單位是全日，請改用整日"},
      {"u45", "hours", 7, {}},
      {"missing", "hours", 7, {}},
  };
  for (const auto& c : cases) {
    auto got = leave_min_unit_message(conn, c.code, c.kind, c.minutes);
    ASSERT_TRUE(got) << c.code << " " << got.error().message;
    EXPECT_EQ(*got, c.message) << c.code << " " << c.kind << " " << c.minutes;
  }
  // The unit belongs to the type, not to the leave-day length.
  ASSERT_TRUE(conn.exec_script(
      "INSERT OR REPLACE INTO app_settings(key,value) VALUES('attendance_leave_day_minutes','600')"));
  // Half of a 600-minute leave day is 300, yet 300 minutes by the hour is still refused for the
  // 240 unit.
  EXPECT_TRUE(leave_min_unit_message(conn, "u240", "hours", 300).value().has_value());
}

// The optional separates a yearly amount from no amount: fixed_annual gives its stored 8 days,
// earned gives 0 although 5 is stored, and unlimited gives nothing although 3 is stored.
TEST_F(LeaveUnitsTest, EntitlementByQuotaMode) {
  type("fixed", "婚假", 0, "fixed_annual", 8);
  type("earned", "補休甲", 0, "earned", 5);
  type("free", "其他假", 0, "unlimited", 3);
  EXPECT_EQ(leave_type_entitlement_kind(conn, "fixed").value(), std::optional<double>(8.0));
  EXPECT_EQ(leave_type_entitlement_kind(conn, "earned").value(), std::optional<double>(0.0));
  EXPECT_EQ(leave_type_entitlement_kind(conn, "free").value(), std::nullopt);
  // The seeded annual type uses the statutory_annual mode, which yields no fixed figure here, the
  // same answer as for an unknown code.
  EXPECT_EQ(leave_type_entitlement_kind(conn, "annual").value(), std::nullopt);
  EXPECT_EQ(leave_type_entitlement_kind(conn, "missing").value(), std::nullopt);
  // A broken row is an error, not a missing type.
  ASSERT_TRUE(conn.exec_script("UPDATE attendance_leave_types SET min_unit_minutes='x' WHERE code='fixed'"));
  // The entitlement does not depend on the unit, but the row is read as a whole, so one bad column
  // fails both functions.
  EXPECT_FALSE(leave_type_entitlement_kind(conn, "fixed"));
  EXPECT_FALSE(leave_min_unit_message(conn, "fixed", "hours", 30));
}

}  // namespace
}  // namespace veko::leave_types
