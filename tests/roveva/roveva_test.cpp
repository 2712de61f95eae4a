/*
 * Checks two access rules: whether a person's expiry date admits a given day, and which doors a
 * group opens on a given controller. The expiry check works on a row alone, while the group checks
 * read tables in a temporary database. The built-in group found there also feeds the default row
 * for a new person, so its absence makes that row fail.
 */
#include "roveva.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::roveva {
namespace {

TEST(Expiry, InclusiveDateAndUnreadableDates) {
  auto row = [](bool enable, int y, int m, int d) {
    AccessRow r;
    r.expire_enable = enable;
    r.expire_y = y;
    r.expire_m = m;
    r.expire_d = d;
    return r;
  };
  const NaiveDate last = *date_from_ymd(2026, 12, 31), next = *date_from_ymd(2027, 1, 1);
  // Two-digit years count from 2000, so 26 is 2026, and the last day itself is still allowed. An
  // enabled date that does not exist gives no answer rather than yes or no. With expiry off the
  // zero date is never judged.
  struct Case {
    std::string what;
    AccessRow r;
    NaiveDate day;
    std::optional<bool> allows;
  } cases[] = {
      {"last day", row(true, 26, 12, 31), last, true},
      {"day after", row(true, 26, 12, 31), next, false},
      {"month 0", row(true, 26, 0, 31), last, std::nullopt},
      {"31 February", row(true, 27, 2, 31), last, std::nullopt},
      {"not enabled", row(false, 0, 0, 0), next, true},
  };
  for (const auto& c : cases) EXPECT_EQ(expiry_allows(c.r, c.day), c.allows) << c.what;
}

// The directory is declared before the connection, so it is created first and removed only after
// the database has closed.
class Rights : public ::testing::Test {
 protected:
  Rights() : conn_(db::open_database(dir_.file("veko.sqlite")).value()) {}
  test::TempDir dir_;
  db::Connection conn_;
};

TEST_F(Rights, BuiltInGroupCoversEveryControllerAndOthersOnlyTheirMasks) {
  auto all = all_group_id(conn_).value();
  ASSERT_TRUE(all);
  EXPECT_EQ(
      conn_.query_value<std::string>("SELECT name FROM roveva_groups WHERE id=?1", *all).value(),
      kBuiltinGroupName);
  auto fresh = default_roveva_row(conn_, 12).value();
  EXPECT_EQ(fresh.group_id, *all);
  EXPECT_EQ(fresh.mode, 1);
  EXPECT_TRUE(fresh.fp_card_omit && fresh.card_fp_omit);
  ASSERT_TRUE(conn_.exec_script(
      "INSERT INTO roveva_groups(id,name) VALUES(40,'夜班');"
      "INSERT INTO roveva_group_devices(group_id,device_key,door_bits) VALUES"
      "(40,'10.0.0.5:1621@1',5),(40,'10.0.0.6:1621@1',0),(40,'10.0.0.7:1621@1',70000)"));
  // A mask holds 16 door bits, so 70000 exceeds 65535 and reads as 0 instead of being cut to its
  // low bits. Only the built-in group opens a controller it has no row for.
  struct Case {
    std::int64_t group;
    std::string key;
    std::uint16_t mask;
  } cases[] = {
      {*all, "10.0.0.9:1621@1", 65535},  // a controller the group has no row for
      {40, "10.0.0.5:1621@1", 5},       {40, "10.0.0.6:1621@1", 0},
      {40, "10.0.0.7:1621@1", 0},  // out of range reads as no doors
      {40, "10.0.0.8:1621@1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(group_door_mask(conn_, c.group, c.key).value(), c.mask) << c.key;
  // Without the built-in group the default row is an error, not a row with some other group.
  ASSERT_TRUE(conn_.execute("DELETE FROM roveva_groups WHERE builtin='all'"));
  auto missing = default_roveva_row(conn_, 12);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "找不到內建門組「全部門（ALL）」，未儲存門禁設定");
}

}  // namespace
}  // namespace veko::roveva
