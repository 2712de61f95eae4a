/*
 * Checks the .ZON format, 64 records of 30 bytes held as hex text, in both directions and both
 * byte orders. Export is compared digit by digit and then imported again, while import is also
 * given texts built by changing single bytes with set_byte. Both directions validate the zones, so
 * a dangling link is refused either way.
 */
#include <gtest/gtest.h>

#include "tz_fixture.h"

namespace veko::timezones {
namespace {

using test::plain_zone;

Zone sunday_zone() {
  Zone z = plain_zone(1, 127, {0, 0});
  z.days[0] = {480, 1080};
  return z;
}

// Two hex digits stand for one byte, so byte 30, the start of record 1, is at text position 60.
std::string set_byte(std::string hex, std::size_t at, std::uint8_t v) {
  static const char* digits = "0123456789abcdef";
  hex[2 * at] = digits[v >> 4];
  hex[2 * at + 1] = digits[v & 15];
  return hex;
}

TEST(ZonFile, ExportOfZoneOneAndItsWayBack) {
  auto hex = encode_zon_file({sunday_zone()}, "little");
  ASSERT_TRUE(hex) << hex.error().message;
  ASSERT_EQ(hex->size(), 3840u);
  EXPECT_EQ(hex->substr(0, 60), std::string(60, '0'));
  // Record 1, low byte first: 40 is the link 64 that 127 is exported as, e001 is 480 (0x01e0) and
  // 3804 is 1080 (0x0438). The holiday pass adds 0x80, giving c0 below.
  EXPECT_EQ(hex->substr(60, 12), "4000e0013804");
  EXPECT_EQ(hex->substr(72, 48), std::string(48, '0'));
  EXPECT_EQ(hex->substr(120), std::string(3840 - 120, '0'));

  auto back = import_zon_hex(*hex, "auto");
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].link, 64) << "END comes back as 64";
  EXPECT_EQ((*back)[0].name, "701 時段 01");
  EXPECT_EQ((*back)[0].days[0], (std::pair<std::uint16_t, std::uint16_t>{480, 1080}));

  Zone pass = sunday_zone();
  pass.holiday_pass = true;
  auto big = encode_zon_file({pass}, "big").value();
  EXPECT_EQ(big.substr(60, 12), "c00001e00438");
  EXPECT_EQ(encode_zon_file({}, "little").value(), std::string(3840, '0'));
}

TEST(ZonFile, ImportRefusals) {
  const std::string empty(3840, '0');
  const std::string one = encode_zon_file({sunday_zone()}, "little").value();
  std::string ff = empty;
  for (std::size_t i = 5 * 30; i < 6 * 30; ++i) ff = set_byte(ff, i, 0xFF);
  // With auto, both orders are tried. Bytes 32 and 34 set to 1 give 1 to 1 or 256 to 256, both
  // valid but different, hence the refusal. In the Sunday zone, big-endian reads 480 as 57345, so
  // only little passes.
  struct Case {
    std::string what, hex, order, error;
    std::size_t zones = 0;
  } cases[] = {
      {"short", std::string(3838, '0'), "auto",
       ".ZON 長度應為 1920 位元組（64 × 30），請選原廠時段檔"},
      {"not hex", "zz" + empty.substr(2), "auto", ".ZON 內容不是十六進位文字，請選原廠時段檔"},
      {"record 0 set", set_byte(empty, 29, 1), "auto",
       "00 號時段含設定，本系統保留 00 為不限制時段；未匯入"},
      {"record of 0xFF is no zone", ff, "auto", "", 0},
      {"all zero days read the same both ways", set_byte(empty, 30, 0x40), "auto", "", 1},
      {"both orders pass, differently", set_byte(set_byte(set_byte(empty, 30, 0x40), 32, 1), 34, 1),
       "auto", "檔案位元組順序不明，請依來源版本指定，不會猜測套用"},
      {"little named", one, "little", "", 1},
      {"big named: minutes out of range", one, "big", "時段 1 的名稱、等級、連結或每日時間無效"},
      {"auto takes the only order that passes", one, "whatever", "", 1},
      {"bad link in both orders", set_byte(empty, 30, 0x05), "auto", "連結到不存在的時段 5"},
  };
  for (const auto& c : cases) {
    auto r = import_zon_hex(c.hex, c.order);
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.what;
    if (r) {
      EXPECT_EQ(r->size(), c.zones) << c.what;
    }
  }
}

TEST(ZonFile, ExportChecksTheRowsFirst) {
  auto r = encode_zon_file({plain_zone(1, 9, {0, 0})}, "little");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "連結到不存在的時段 9");
}

}  // namespace
}  // namespace veko::timezones
