// The 701 file readers against bytes written from the file layouts: zones in
// either byte order, holidays, controller connections, daily punch files, the
// punch CSV and history event records.
#include <gtest/gtest.h>

#include "legacy/savelo.h"
#include "legacy/vuzodo.h"
#include "support/legacy701/folder.h"
#include "support/scoped_env.h"

namespace veko::legacy {
namespace {

// Builds 1920 bytes, which is 64 zones of 30 bytes each, with only zone 1 filled. Its level is at
// byte 1 and the first day's start and end follow as minutes, low byte first: 1020 is 0x03FC and
// is written as FC 03.
std::string zone_file(std::uint16_t start, std::uint16_t end) {
  std::string zon(1920, '\0');
  zon[30 + 1] = 2;  // zone 1, level 2
  zon[30 + 2] = static_cast<char>(start & 0xFF);
  zon[30 + 3] = static_cast<char>(start >> 8);
  zon[30 + 4] = static_cast<char>(end & 0xFF);
  zon[30 + 5] = static_cast<char>(end >> 8);
  return zon;
}

// Read the other way round, E0 01 would be 57345, far beyond the 1440 minutes of a day, so one
// order remains and the zone is taken.
TEST(LegacyZones, ByteOrderIsTakenOnlyWhenUnambiguous) {
  auto taken = read_701_zones(zone_file(480, 1020));  // E0 01 / FC 03: only little-endian fits
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].days[0], (std::pair<std::uint16_t, std::uint16_t>{480, 1020}));
  EXPECT_EQ((*taken)[0].level, 2u);

  // The start 3 and end 5 are refused because swapped bytes give 768 and 1280, which are also
  // valid minutes in rising order. 1440 fits neither way, since its swapped form is 40965. A
  // nonzero first byte lies in zone 0, which must stay empty.
  struct Case {
    std::string bytes, error;
  } refusals[] = {
      {zone_file(3, 5), "Default.zon 時間欄位可能有不同位元組順序，無法無歧義解讀；未套用時段"},
      {std::string(1919, '\0'), "Default.zon 長度應為 1920 位元組，實際為 1919；沒有套用時段"},
      {std::string(1, '\1') + std::string(1919, '\0'),
       "Default.zon 的 00 號時段含有設定；新系統將 00 保留為不限制時段，故已停止匯入以免改變通行規則"},
      {zone_file(1440, 1440), "Default.zon 含有無效連結、等級或時間；未套用時段"},
  };
  for (const auto& c : refusals) {
    auto r = read_701_zones(c.bytes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Empty input means no zones and is not a length error, unlike the 1919 bytes above.
  EXPECT_TRUE(read_701_zones("")->empty());
}

TEST(LegacyHolidays, EntriesAndRefusals) {
  // The 240 bytes are 120 pairs of month and day; offsets 10 and 11 are the sixth pair, so the
  // reader has to look past empty leading pairs.
  auto file = [](unsigned m, unsigned d) {
    std::string b(240, '\0');
    b[10] = static_cast<char>(m), b[11] = static_cast<char>(d);
    return b;
  };
  // The entries carry no year, so 29 February is accepted while 30 February is refused. The label
  // goes into the message as given, which is why the calls pass it with a trailing space.
  EXPECT_EQ(*read_701_holidays(file(2, 29), "Default.hol "), (std::set<MonthDay>{{2, 29}}));
  // A pair of zeros is an unused slot, not an invalid date.
  EXPECT_TRUE(read_701_holidays(std::string(240, '\0'), "Default.hol ")->empty());
  EXPECT_EQ(read_701_holidays(file(2, 30), "Default.hol ").error().message, "Default.hol 含有無效日期 02/30；未套用假日");
  EXPECT_EQ(read_701_holidays(file(13, 1), "SpecialHoliday.hol ").error().message,
            "SpecialHoliday.hol 含有無效日期 13/01；未套用假日");
  EXPECT_EQ(read_701_holidays("x", "Default.hol ").error().message,
            "Default.hol 長度應為 240 位元組（120 個月／日欄位），實際為 1；沒有套用假日");
}

TEST(LegacyControllers, ConnectionTextsAndStations) {
  // An address without a port gets 1621. A COM port with a number is recognised as a local
  // connection, while a bare COM is treated as a bad address. The station is checked as well, so a
  // good address with station 0 or 255 still fails.
  struct Case {
    std::string text;
    unsigned station;
    std::string address_or_error;
  } cases[] = {
      {"192.168.1.20:4001", 3, "192.168.1.20:4001"},
      {"10.0.0.5", 3, "10.0.0.5:1621"},
      {"com3", 3, "此平台只支援網路連線（USB 卡機只支援 Windows 主機）"},
      {"COM", 3, "請填寫有效 IPv4 或 IPv6 位址"},
      {"fe80::1", 3, "不可使用鏈路本地位址（169.254.x.x、fe80::）"},
      {"10.0.0.5", 255, "站號須為 1~254，不使用廣播站號"},
      {"10.0.0.5", 0, "站號須為 1~254，不使用廣播站號"},
  };
  for (const auto& c : cases) {
    auto r = check_legacy_connection(c.text, c.station);
    EXPECT_EQ(r ? r->first : r.error().message, c.address_or_error) << c.text;
  }
  // The text form of the check reports a station that is not a number with the same range rule,
  // and port 0 is out of range.
  EXPECT_EQ(validate_legacy_controller_row("10.0.0.5", "1621", "ab").error().message, "站號須為 1~254");
  EXPECT_EQ(validate_legacy_controller_row("10.0.0.5", "0", "3").error().message, "連接埠須為 1~65535");

  // The name table holds 256 entries of 72 bytes (18432 in all), and with area 0 the station
  // number selects the entry.
  std::string idname(18432, '\0');
  idname.replace(5 * 72, 72, test::utf16_window("01.234", 72));
  idname.replace(6 * 72, 72, test::utf16_window("大門", 72));
  // The stored text 01.234 is not taken as a name, so the station gets the same default label as
  // when there is no name table.
  EXPECT_EQ(legacy_controller_name(idname, 0, 5), "5-701 卡機");
  EXPECT_EQ(legacy_controller_name(idname, 0, 6), "6-大門");
  EXPECT_EQ(legacy_controller_name(std::nullopt, 1, 7), "7-701 卡機");
}

// Two records of 48 bytes, where the record's position is the user number. The value is put in
// record 1 at offset 28, low byte first.
std::string dut_with(std::uint16_t value) {
  std::string b(96, '\0');
  b[48 + 28] = static_cast<char>(value & 0xFF);
  b[48 + 29] = static_cast<char>(value >> 8);
  return b;
}

TEST(LegacyPunches, DailyFilesAndTheirCsv) {
  // The value is a minute of the day: 485 becomes 08:05, and 1440 or more gives no row. Record 0
  // alone also gives no row, whereas an empty file is a length error. The date comes from the file
  // name, whose extension may be in either case.
  struct Case {
    std::string name, bytes, rows_or_error;
  } cases[] = {
      {"20250301.dut", dut_with(1), "2025-03-01,1,00:01\r\n"},
      {"20250301.DUT", dut_with(8 * 60 + 5), "2025-03-01,1,08:05\r\n"},
      {"20250301.dut", dut_with(1440), ""},
      {"20250301.dut", dut_with(65535), ""},
      {"20250301.dut", std::string(48, '\0'), ""},
      {"20250301.dut", "", "打卡檔 20250301.dut 的記錄長度不符"},
      {"20250230.dut", dut_with(1), "打卡檔 20250230.dut 日期無效"},
      {"punch.dut", dut_with(1), "打卡檔 punch.dut 名稱須為 YYYYMMDD.dut"},
  };
  for (const auto& c : cases) {
    auto r = convert_dut_file(c.name, c.bytes);
    EXPECT_EQ(r ? *r : r.error().message, c.rows_or_error) << c.name;
  }

  std::vector<std::string> skipped;
  auto rows = parse_daily_punch_rows(
      "date,user_no,time\r\n2025-03-01,7,08:00\r\n2024-02-30,7,08:00\r\n2025-03-01,7,8:00\r\n2025-03-01,7,08:00\r\n",
      skipped);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (PunchRow{"2025-03-01", 7, "08:00"}));
  EXPECT_EQ(skipped, std::vector<std::string>{"每日打卡略過 2 列不符合的資料（例如第 3 列日期無效），其餘照常匯入"});
  skipped.clear();
  EXPECT_TRUE(parse_daily_punch_rows("when,who\r\n", skipped).empty());
  EXPECT_EQ(skipped, std::vector<std::string>{"考勤資料格式不符，每日打卡略過"});
}

TEST(LegacyEvents, HistoryRecords) {
  test::Legacy701Event good;
  good.record.node = 3;
  good.record.user = 12;
  good.record.card = 0x00AB1234;
  good.record.at = sim::ClockReading{24, 2, 29, 8, 1, 2, 5};
  // 2023 has no 29 February, so this copy must be skipped for its date.
  test::Legacy701Event leap_refused = good;
  leap_refused.record.at = sim::ClockReading{23, 2, 29, 8, 1, 2, 4};
  std::string mismatched = test::msg_record(good);
  mismatched[96] = 4;

  std::vector<std::string> skipped;
  std::map<EventKey, std::string> received;
  // Three records of 100 bytes and a tail of 50: the first is read, two are skipped as unreadable
  // and the tail gets a message of its own.
  const std::string text = test::msg_record(good) + test::msg_record(leap_refused) + mismatched + std::string(50, '\0');
  auto events = read_701_msg_file(text, "20240229.msg", skipped, received);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].node, 3);
  EXPECT_EQ(events[0].user_addr, 12);
  EXPECT_EQ(events[0].card_tag, 0x00AB1234u);
  EXPECT_EQ(protocol::event_time_text(events[0]), "2024-02-29 08:01:02");
  // The receive time is kept apart from the event's own time and is found through the event's key.
  EXPECT_EQ(received.at(event_key(events[0])), "2026-03-09 07:05:30");
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "20240229.msg：長度不是 100-byte 的整數倍，只讀完整的記錄，結尾不完整的部分略過",
                         "20240229.msg：略過 2 筆無法辨識的訊息（例如第 2 筆事件時間無效），其餘照常匯入"}));
}

}  // namespace
}  // namespace veko::legacy
