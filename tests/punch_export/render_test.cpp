/*
 * Fixes the exact bytes of exported punch files and the rows that feed them. The first tests hand
 * made-up punches straight to the renderers and compare file names, cells, encodings and line
 * order; no database is involved. The ExportQuery tests then fill a real database and check which
 * events and mobile punches are picked for a date range, and whose name and number they carry.
 * Settings choose the cells by number, so the order lists below decide what each expected line
 * holds.
 */
#include "punch_export/render.h"

#include <gtest/gtest.h>

#include <string_view>

#include "clock/datetime_text.h"
#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::punch_export {
namespace {

using namespace std::string_view_literals;

NaiveDate day(const char* text) { return *parse_ymd(text); }

// Describes a card reader punch with each has_ or known flag set beside its value; a test that
// clears a flag turns that value off. The received date starts equal to the punch date.
ExportPunch punch(const char* date, unsigned h, unsigned m, unsigned s, std::uint32_t user = 1) {
  ExportPunch p;
  p.date = p.received_date = day(date);
  p.time = *time_from_hms(h, m, s);
  p.user_no = user;
  p.has_card = true;
  p.card = 2601791679u;
  p.emp_id = "A001";
  p.name = "王小明";
  p.node = 1;
  p.has_func_code = true;
  p.func_code = 11;
  p.device_key = "192.168.1.10:1621@1";
  p.door_name = "大門";
  p.direction_known = true;
  return p;
}

std::string only_text(const RenderedExport& r) {
  // EXPECT is used because ASSERT returns without a value and so needs a void function. The check
  // below then keeps files[0] from being read when there is no file.
  EXPECT_EQ(r.files.size(), 1u);
  return r.files.empty() ? std::string() : r.files[0].bytes;
}

TEST(ExportRender, SeedEventLine) {
  ExportSettings s;
  // The numbers pick the cells and their sequence: 0 is the date, 1 the time, 4 the card and 5 the
  // employee number.
  s.order = {0, 1, 2, 3, 4, 5, 19};
  const auto r = render_software_export(s, {punch("2026-05-10", 8, 15, 30)});
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "20260510.txt");
  EXPECT_EQ(r.files[0].bytes, "20260510,081530,1,01,3970012479,A001,(M)11\r\n");
  EXPECT_EQ(r.files[0].lines, 1u);
}

TEST(ExportRender, CardFormats) {
  // 2601791679 is 39700 * 65536 + 12479. wg34 writes both halves with five digits; wg26 keeps the
  // low byte of the upper half, 39700 % 256 = 20, as 020 before 12479. aba8 is the low 24 bits in
  // decimal, 20 * 65536 + 12479 = 1323199, padded to eight digits. aba6 is the last six digits of
  // the full number.
  struct Case {
    CardFormat f;
    const char* text;
  } cases[] = {{CardFormat::wg34, "3970012479"}, {CardFormat::wg26, "02012479"}, {CardFormat::aba10, "2601791679"},
               {CardFormat::aba8, "01323199"},   {CardFormat::aba6, "791679"}};
  for (const auto& c : cases) EXPECT_EQ(format_card_number(c.f, 2601791679u), c.text) << card_format_name(c.f);
}

TEST(ExportRender, FileNamesAndYears) {
  // ROC years are the Gregorian year less 1911, so 2026 is 115; day files write 115 but month
  // files 0115. A fixed name is trimmed and replaces both the date and the prefix.
  struct Case {
    bool roc, month;
    std::string prefix, fixed;
    const char* name;
  } cases[] = {
      {false, false, "", "", "20260510.txt"}, {true, false, "", "", "1150510.txt"},
      {false, true, "", "", "202605.txt"},    {true, true, "", "", "011505.txt"},
      {false, false, "AT_", "", "AT_20260510.txt"}, {false, false, "AT_", "  PUNCH.TXT ", "PUNCH.TXT"},
  };
  for (const auto& c : cases) {
    ExportSettings s;
    s.roc_calendar = c.roc;
    s.month_file = c.month;
    s.file_prefix = c.prefix;
    s.fixed_file_name = c.fixed;
    const auto r = render_software_export(s, {punch("2026-05-10", 8, 0, 0)});
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, c.name);
  }
  // Width 4 gives three digits, zero-padded below 100, so 2005 is 094; width 2 keeps the last two.
  EXPECT_EQ(export_year_text(2026, true, 4), "115");
  EXPECT_EQ(export_year_text(2026, true, 2), "15");
  EXPECT_EQ(export_year_text(2005, true, 4), "094");
}

TEST(ExportRender, NoYearLeavesNoDanglingSeparator) {
  // The entries follow the order of the pattern table, so a change there needs the same change
  // here and in the loop limit. The separator next to the year goes with it, while day and month
  // keep their order; two of the patterns also carry the time.
  const char* expected[] = {"0510",       "0510",     "1005",   "0510",  "0510", "1005", "05/10",
                            "05/10",      "10/05",    "05/10",  "05/10", "10/05", "05100815",
                            "05100815",   "05-10",    "05-10",  "10-05", "05-10", "05-10",
                            "10-05",      "05,10"};
  for (std::uint8_t i = 0; i < 21; ++i) {
    ExportSettings s;
    s.date_format = i;
    s.no_year = true;
    EXPECT_EQ(render_date_cell(s, day("2026-05-10"), *time_from_hms(8, 15, 0)), expected[i]) << kDateFormatPatterns[i];
  }
  ExportSettings roc;
  roc.roc_calendar = true;
  roc.date_format = 6;
  EXPECT_EQ(render_date_cell(roc, day("2026-05-10"), {}), "15/05/10");
}

TEST(ExportRender, ZonesFirstLastAndRowNumbers) {
  ExportSettings s;
  s.order = {1, 21};
  s.time_format = 2;
  // Bounds are minutes of the day: 360 to 420 is 06:00 to 07:00. If the end were exclusive, 07:00
  // would be the earliest punch outside the zones and the ? line would not read 07:01.
  s.zones = {{{360, 420}, {1439, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};
  // Zone mode: the earliest punch of each person, card and zone; bounds inclusive.
  const auto zone = render_software_export(
      s, {punch("2026-05-10", 7, 0, 0), punch("2026-05-10", 6, 0, 0), punch("2026-05-10", 7, 1, 0),
          punch("2026-05-10", 12, 0, 0)});
  EXPECT_EQ(only_text(zone), "07:01,?\r\n06:00,A\r\n");  // key order: zone 0 ("?") first

  ExportSettings fl;
  fl.order = {1, 5};
  fl.first_last = true;
  fl.row_number = true;
  fl.month_file = true;
  // Each person has one punch per day, which is both first and last but is written once. Row
  // numbers restart at 001 on the next day although the month file holds both days.
  auto a = punch("2026-05-10", 9, 0, 0), b = punch("2026-05-10", 9, 0, 0), c = punch("2026-05-11", 8, 0, 0);
  b.emp_id = "B";
  const auto first_last = render_software_export(fl, {a, b, c});
  EXPECT_EQ(only_text(first_last), "001,090000,A001\r\n002,090000,B\r\n001,080000,A001\r\n");
}

TEST(ExportRender, CellsAndSeparators) {
  ExportSettings s;
  // Cell 6 has no text for this punch and is left out whole, with no empty quotes here and no
  // double comma in the second export. Separator 3 puts nothing between the quoted cells.
  s.order = {5, 6, 10, 17, 2, 22, 26, 16};
  s.separator = 3;
  s.symbol = "\"";
  s.leading = "[";
  s.trailing = "]";
  auto p = punch("2026-05-10", 8, 0, 0);
  p.department1 = "研發";
  // Set apart from the punch date so that 26/05/12 can only come from the received date.
  p.received_date = day("2026-05-12");
  p.kind = 2;
  EXPECT_EQ(only_text(render_software_export(s, {p})),
            "[\"A001\"\"王小明\"\"研發    \"\"ON \"\"26/05/12\"\"001\"\"7\"]\r\n");
  ExportSettings comma;
  comma.order = {5, 6, 10};
  EXPECT_EQ(only_text(render_software_export(comma, {p})), "A001,王小明\r\n");
}

TEST(ExportRender, EncodingsAndFilters) {
  ExportSettings s;
  s.order = {10};
  s.encoding = TextEncoding::ansi;
  auto p = punch("2026-05-10", 8, 0, 0);
  // Big5 has no emoji, so it becomes ? and is counted once per row, twice here. UTF-8 keeps it and
  // counts nothing.
  p.name = "王😀小明";
  auto ansi = render_software_export(s, {p, p});
  EXPECT_EQ(ansi.replaced_chars, 2u);
  EXPECT_EQ(ansi.files[0].bytes, "\xA4\xFD?\xA4\x70\xA9\xFA\r\n\xA4\xFD?\xA4\x70\xA9\xFA\r\n");

  s.encoding = TextEncoding::utf8_bom;
  auto bom = render_software_export(s, {p, punch("2026-05-11", 8, 0, 0)});
  // The fixed name puts both days into one file, with the byte order mark at its start and not
  // again before the second day.
  s.fixed_file_name = "all.txt";
  auto fixed = render_software_export(s, {p, punch("2026-05-11", 8, 0, 0)});
  EXPECT_EQ(bom.files.size(), 2u);
  EXPECT_EQ(bom.replaced_chars, 0u);
  EXPECT_EQ(fixed.files[0].bytes, "\xEF\xBB\xBF王😀小明\r\n王小明\r\n");

  ExportSettings filter;
  // The device list does not shut out a punch without a device key, so the phone punch passes. The
  // department list still applies to it, with blanks around the listed name ignored.
  filter.devices = {"other@1"};
  auto mobile = punch("2026-05-10", 8, 0, 0);
  mobile.has_func_code = false;
  mobile.device_key.clear();
  EXPECT_FALSE(passes_export_filter(filter, punch("2026-05-10", 8, 0, 0)));
  EXPECT_TRUE(passes_export_filter(filter, mobile));
  filter.departments = {" 研發 "};
  mobile.department1 = "研發";
  EXPECT_TRUE(passes_export_filter(filter, mobile));
  mobile.department1 = "業務";
  EXPECT_FALSE(passes_export_filter(filter, mobile));
}

TEST(ExportRender, CsvAndSafeCells) {
  ExportSettings s;
  EXPECT_TRUE(render_excel_csv(s, {}, day("2026-05-01"), day("2026-05-31")).files.empty());
  // The later punch is passed first and comes out second, which shows that rows are sorted by
  // time. The apostrophe before =1+1 makes a spreadsheet show it as text instead of a formula.
  auto a = punch("2026-05-02", 8, 0, 0), b = punch("2026-05-01", 18, 0, 5);
  a.name = "=1+1";
  b.direction_known = false;
  b.has_func_code = false;
  b.door_name = "手機打卡";
  const auto r = render_excel_csv(s, {a, b}, day("2026-05-01"), day("2026-05-31"));
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "刷卡紀錄_20260501-20260531.csv");
  EXPECT_EQ(r.files[0].bytes,
            "\xEF\xBB\xBF工號,姓名,日期,時間,門名,方向,來源\r\n"
            "A001,王小明,2026-05-01,18:00:05,手機打卡,,手機打卡\r\n"
            "A001,'=1+1,2026-05-02,08:00:00,大門,進,卡機\r\n");
  // Leading spaces do not hide a formula sign. The apostrophe is added before quoting, so for +1,2
  // it lands inside the quotes; quotes within a cell are doubled.
  struct Case {
    const char* in;
    const char* out;
  } cells[] = {{"plain", "plain"}, {"-5", "'-5"}, {"  =x", "'  =x"}, {"@a", "'@a"},  {"\tx", "'\tx"},
               {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"+1,2", "\"'+1,2\""}};
  for (const auto& c : cells) EXPECT_EQ(csv_safe_cell(c.in), c.out) << c.in;
}

TEST(ExportRender, DecodeWithMarks) {
  // Bytes without a mark are read as Big5 here, where a lone lead byte counts as an error. The sv
  // suffix is needed because a plain C string would end at the first zero byte of the UTF-16 text.
  EXPECT_EQ(decode_text_with_bom("\xA4\xFD").text, "王");
  EXPECT_EQ(decode_text_with_bom("\xA4\xFD").encoding, "big5");
  EXPECT_EQ(decode_text_with_bom("\xEF\xBB\xBFok").text, "ok");
  EXPECT_EQ(decode_text_with_bom("\xFF\xFEo\0k\0"sv).text, "ok");
  EXPECT_TRUE(decode_text_with_bom("\xA4").had_errors);
  EXPECT_FALSE(decode_text_with_bom("abc").had_errors);
}

class ExportQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->exec_script(sql)) << sql; }
  std::vector<ExportPunch> rows(const char* from, const char* to, const ExportSettings& s = {}) {
    auto r = query_export_punches(*conn_, s, day(from), day(to));
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::vector<ExportPunch>{});
  }
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(ExportQuery, RangeMembersReusedNumbersAndSources) {
  // Five of these nine rows are expected back: three events and the two mobile punches. Left out
  // are the event one second after the last day, those with codes 49 and 12, and the punches row
  // whose source is card.
  exec("INSERT INTO users(user_no,emp_id,name,card_tag,person_kind) VALUES(1,'NEW','新人',5,'staff'),"
       "(2,'M','會員',6,'member');"
       "INSERT INTO person_identity(user_no,retired_at,created_at) VALUES(1,'2026-05-02 00:00:00','2020-01-01');"
       "INSERT INTO roveva_events(node,event_time,created_at,func_code,event_name,user_no,card_tag,name_snapshot,"
       "source_device,device_direction_snapshot) VALUES"
       "(1,'2026-05-01 07:00:00','2026-05-01 07:00:01',11,'允許｜刷卡',1,5,'舊人','a@1','in'),"
       "(1,'2026-05-03 23:59:59','2026-05-03 23:59:59',11,'允許｜刷卡',1,5,'新人','a@1','out'),"
       "(1,'2026-05-04 00:00:00','2026-05-04 00:00:00',11,'允許｜刷卡',1,5,'新人','a@1','in'),"
       "(1,'2026-05-03 08:00:00','2026-05-03 08:00:00',11,'允許｜刷卡',2,6,'會員','a@1','in'),"
       "(1,'2026-05-03 09:00:00','2026-05-03 09:00:00',49,'節電器｜啟動',0,0,'','a@1','x'),"
       "(1,'2026-05-03 09:00:00','2026-05-03 09:00:00',12,'拒絕',1,5,'','a@1','in');"
       "INSERT INTO punches(user_no,date,time,source,direction) VALUES(1,'2026-05-03','12:00','mobile_gps','out'),"
       "(1,'2026-05-03','11:00','mobile_ip','in'),(1,'2026-05-03','10:00','card','in');");
  EXPECT_EQ(query_export_punches(*conn_, {}, day("2026-05-02"), day("2026-05-01")).error().message,
            "終止日不能早於啟始日");
  // Reader events come first, then mobile punches by their own time: 11:00 follows 23:59:59. The
  // list as a whole is not in time order.
  const auto all = rows("2026-05-01", "2026-05-03");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].emp_id, "");  // before the retirement: the new person's number is not borrowed
  EXPECT_EQ(all[0].name, "舊人");
  EXPECT_EQ(all[1].emp_id, "NEW");  // after it: the current person
  // This is the member's event, which comes back with kind 2 and without its card number.
  EXPECT_EQ(all[2].kind, 2);
  EXPECT_FALSE(all[2].has_card);
  EXPECT_EQ(all[1].kind, 1);
  EXPECT_EQ(all[3].door_name, "手機打卡");
  EXPECT_EQ(all[3].node, 900);
  EXPECT_EQ(all[3].time.hour(), 11u);
  EXPECT_EQ(all[4].kind, 1);

  // With the module off, the two mobile punches disappear and the three reader events stay.
  exec("INSERT INTO app_settings(key,value) VALUES('module_attendance','off') "
       "ON CONFLICT(key) DO UPDATE SET value='off';");
  EXPECT_EQ(rows("2026-05-01", "2026-05-03").size(), 3u);
}

TEST_F(ExportQuery, RowLimitCountsEverySource) {
  // Exactly 300000 events still pass. One mobile punch from the other table makes 300001, so the
  // limit covers the sum of both sources, and the query fails instead of cutting rows off.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300000) "
       "INSERT INTO roveva_events(node,event_time,func_code,user_no,card_tag,source_device) "
       "SELECT 1, '2026-05-01 08:00:00', 11, 1, i, 'a@1' FROM n;");
  EXPECT_EQ(rows("2026-05-01", "2026-05-01").size(), 300000u);
  exec("INSERT INTO punches(user_no,date,time,source) VALUES(1,'2026-05-01','09:00','mobile_gps');");
  auto over = query_export_punches(*conn_, {}, day("2026-05-01"), day("2026-05-01"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "這段期間的刷卡紀錄超過 300000 筆，請縮小日期範圍分批匯出");
}

}  // namespace
}  // namespace veko::punch_export
