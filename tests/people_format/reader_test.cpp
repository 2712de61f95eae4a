/*
 * Feeds bytes under a file name to the reader and checks the CSV text, warnings and refusals that
 * come back. Text files and spreadsheets laid out in the stored format are converted to CSV with
 * the import's own column names; ordinary CSV content passes through with converted false. The
 * line helper builds input from column letters, and records parses the result again so that tests
 * can ask for a cell by its header. The reader gets groups, departments and the format from the
 * same database, so a test that needs another format must store it before reading.
 */
#include "people_format/reader.h"

#include <gtest/gtest.h>

#include <map>

#include "db/open.h"
#include "people_format/format.h"
#include "people_import/csv.h"
#include "support/temp_dir.h"
#include "xlsx/xlsx_writer.h"
#include "xlsx/zip.h"

namespace veko::people_format {
namespace {

const std::string kFull = "ABCDEFGHIJKLMWOPQR";  // the default order, M included

// One line of the default order from letter values; `sep` between cells.
std::string line(const std::map<char, std::string>& v, char sep = '\t', const std::string& letters = kFull) {
  std::string out;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (i > 0) out += sep;
    // A letter without a value still gets its separator, so the cell count stays the same. A key
    // that is not among the letters is never written.
    if (auto it = v.find(letters[i]); it != v.end()) out += it->second;
  }
  return out;
}

const std::string kHeader = line({{'A', "Addres"}, {'B', "Card #"}, {'C', "Name"}, {'D', "PIN"}, {'E', "Dep.(1)"},
                                  {'F', "Group"}, {'G', "Zone"}, {'H', "UserID"}, {'I', "Car #"}, {'J', "Level"},
                                  {'K', "Begin"}, {'L', "Expiry"}, {'W', "Mode"}, {'O', "VISA_ID"},
                                  {'P', "_<Address>_"}, {'Q', "TEL#1"}, {'R', "TEL#2"}});

class PeopleFileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->execute("INSERT INTO roveva_groups(id,name) VALUES(2,'大門')"));
    ASSERT_TRUE(conn_->execute("INSERT INTO hr_departments(name) VALUES('研發部')"));
    ASSERT_TRUE(conn_->execute("INSERT INTO hr_departments(name,active) VALUES('舊部門',0)"));
  }
  void set_format(const PeopleIoFormat& f) {
    // REPLACE lets a test overwrite a stored format. Call this before read, which is not given the
    // format as an argument.
    ASSERT_TRUE(conn_->execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES(?1,?2)", kFormatSettingKey,
                               people_io_format_json(f)));
  }
  Result<PeopleFileRead> read(const std::string& name, const std::string& bytes, bool access = true) {
    return read_people_text_file(*conn_, name, bytes, access);
  }
  // The converted text as rows keyed by the header cells.
  static std::vector<std::map<std::string, std::string>> records(const PeopleFileRead& r) {
    auto rows = people_import::parse_csv_text(r.csv_text);
    EXPECT_TRUE(rows);
    std::vector<std::map<std::string, std::string>> out;
    for (std::size_t i = 1; i < rows->size(); ++i) {
      out.emplace_back();
      // .at(k) throws when a data row has fewer cells than the header, so an uneven CSV fails the
      // test instead of reading past the row.
      for (std::size_t k = 0; k < (*rows)[0].size(); ++k) out.back()[(*rows)[0][k]] = (*rows)[i].at(k);
    }
    return out;
  }
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(PeopleFileReader, ConvertsATextFileWithWarningsInOrder) {
  // The header is row 1 and the blank line gets no number, but skipped rows do: person 12 is row
  // 2, empty position 13 is row 3, 70000 is row 4 and person 14 is row 5.
  const std::string text =
      kHeader + "\r\n" +
      line({{'A', "00012"}, {'B', "00007:00123"}, {'C', " 王小明 "}, {'D', "0000"}, {'E', "研發部"}, {'F', "2"},
            {'G', "300"}, {'H', "E01"}, {'K', "20240102"}, {'L', "20250315N"}, {'W', "1GF.D"}, {'P', "台北市"}}) +
      "\r\n" + line({{'A', "13"}, {'B', "00000:00000"}}) + "\n\n" +  // a blank line is not a row
      line({{'A', "70000"}, {'B', "1:1"}, {'C', "範圍外"}}) + "\n" +
      line({{'A', "14"}, {'B', "00000:00000"}, {'C', "李四"}, {'D', "0042"}, {'E', "舊部門"}, {'F', "2"},
            {'W', "0"}, {'L', "20791231"}, {'T', "x"}}) +
      "\n" + line({{'A', "15"}, {'B', "1:2"}}) + "\n" + line({{'C', "無位置"}, {'F', "9"}, {'W', "1"}}) + "\n" +
      line({{'A', "+16"}, {'C', "模式錯"}, {'F', "2"}, {'W', "x1"}}) + "\n";
  const auto r = read("people.TXT", text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->converted);
  // Findings about the whole file come first, then single rows in file order. In row 2 the mode
  // 1GF.D ends in D, a set expiry, while 20250315N says it is off; the N wins, so
  // policy_expire_enable is 0 but the date is kept.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "檔案最後一欄（R 聯絡電話（2））都是空白；701 匯出時最後一欄一定沒有資料，這一欄保留原值、不會被清空",
                             "略過範圍 1～65535 以外的位址 1 筆",
                             "略過空位 1 筆（卡號 00000:00000 且姓名空白）",
                             "第 2 列（#12）：管制模式的「指定期限」和終止日期的 Y／N 不一致，以終止日期為準",
                             "第 5 列（#14）：部門「舊部門」不存在，這一欄不匯入（不會自動新增部門）",
                             "第 6 列（#15）：有卡號但沒有姓名，這一筆不匯入；要匯入請先在檔案補上姓名",
                             "第 7 列：門組 009 不存在，通行設定不變",
                             "第 8 列（#16）：管制模式「x1」無法辨識，通行設定不變",
                         }));
  const auto rows = records(*r);
  // Four of seven rows remain: 13 is an empty position, 70000 is out of range and 15 has a card
  // without a name.
  ASSERT_EQ(rows.size(), 4u);
  // The name is trimmed, PIN 0000 becomes blank and zone 300 falls back to 0. In 1GF.D the G sets
  // policy_patrol and the F policy_fp_only.
  const std::map<std::string, std::string> first{
      {"user_no", "12"}, {"name", "王小明"}, {"emp_id", "E01"}, {"alias", ""}, {"card", "00007:00123"},
      {"pin", ""}, {"department", "研發部"}, {"car_no", ""}, {"roveva_level", ""}, {"valid_from", "2024-01-02"},
      {"national_id", ""}, {"address", "台北市"}, {"phone", ""}, {"phone2", ""}, {"birthday", ""},
      {"department2_name", ""}, {"attendance_group_name", ""}, {"policy_mode", "1"}, {"policy_group", "2"},
      {"policy_zone", "0"}, {"policy_patrol", "1"}, {"policy_fp_only", "1"}, {"policy_card_only", ""},
      {"policy_apb", ""}, {"policy_expire", "2025-03-15"}, {"policy_expire_enable", "0"}};
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[1].at("card"), "");
  EXPECT_EQ(rows[1].at("pin"), "0042");
  EXPECT_EQ(rows[1].at("department"), "");
  EXPECT_EQ(rows[1].at("policy_expire"), "none");
  EXPECT_EQ(rows[1].at("policy_expire_enable"), "");
  EXPECT_EQ(rows[2].at("user_no"), "");
  EXPECT_EQ(rows[2].at("policy_mode"), "");
  EXPECT_EQ(rows[3].at("user_no"), "16");
  // Converted output has a bare header but quoted data cells, joined by CRLF with none after the
  // last row.
  EXPECT_EQ(r->csv_text.substr(0, 8), "user_no,");
  EXPECT_NE(r->csv_text.find("\r\n\"12\",\"王小明\","), std::string::npos);
  EXPECT_FALSE(r->csv_text.ends_with("\r\n"));
}

TEST_F(PeopleFileReader, WholeFileRefusals) {
  const std::string person = line({{'A', "1"}, {'C', "甲"}});
  const std::string short_line = line({{'A', "2"}, {'C', "乙"}}, '\t', kFull.substr(0, 15));
  // Row 1 is kept for the header even when the file has none: 12a on the only line is reported in
  // row 2, and the 15-cell second line in row 3. An unreadable position refuses the whole file,
  // while 70000 or an empty position is skipped and counted; that file is refused because nobody
  // is left.
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"a.txt", person + "\n" + short_line, "第 3 列有 15 欄，格式設定是 18 欄；請確認「人員設定 → 匯出入格式」和檔案的排列順序、間隔符號相同"},
      {"a.txt", line({{'A', "12a"}, {'C', "甲"}}), "第 2 列：位址「12a」不是數字"},
      {"a.txt", line({{'A', "-1"}, {'C', "甲"}}), "第 2 列：位址「-1」不是數字"},
      {"a.txt", " \r\n\t\n", "檔案沒有資料"},
      {"a.txt", line({{'A', "70000"}, {'C', "甲"}}) + "\n" + line({{'B', "0:0"}}),
       "檔案沒有可匯入的人員（空位 1 筆、範圍外 1 筆）"},
      {"a.xlsx", "not a zip at all, but long enough", "不是有效的 Excel（.xlsx）檔案"},
      {"a.csv", "name\n\"open", "CSV 引號未成對，請修正檔案後再匯入"},
  };
  for (const auto& c : cases) {
    const auto r = read(c.name, c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Lines one cell short or long of the first line's 18 are accepted.
  const auto ok = read("a.txt", person + "\n" + line({{'A', "2"}, {'C', "乙"}}, '\t', kFull.substr(0, 17)) + "\n" +
                                    line({{'A', "3"}, {'C', "丙"}}) + "\tx");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(records(*ok).size(), 3u);
}

TEST_F(PeopleFileReader, WithoutAccessPermissionTheAccessColumnsAreLeftOut) {
  // The x in R, the last column, prevents the warning about a blank last column, so the permission
  // warning can be compared as the whole list.
  const auto r = read("a.txt", kHeader + "\n" + line({{'A', "1"}, {'C', "甲"}, {'F', "2"}, {'W', "1"}, {'R', "x"}}),
                      false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->warnings, std::vector<std::string>{"你的帳號沒有門禁權限，檔案中的管制模式、門組與時段不匯入。"});
  EXPECT_EQ(r->csv_text.find("policy_"), std::string::npos) << r->csv_text;
  EXPECT_EQ(records(*r).at(0).at("name"), "甲");
}

TEST_F(PeopleFileReader, WarningsAreCappedAt200) {
  std::string text;
  // Each of these 250 rows has a card but no name and gives one warning. R is filled so that no
  // whole-file warning comes in front; warnings[199] is then person 200, in row 201.
  for (int i = 1; i <= 250; ++i) text += line({{'A', std::to_string(i)}, {'B', "1:1"}, {'R', "x"}}) + "\n";
  // One importable person is needed, because a file with nobody to import is refused and returns
  // no warnings.
  text += line({{'A', "251"}, {'C', "有名"}, {'F', "2"}, {'W', "0"}, {'R', "x"}});
  const auto r = read("a.txt", text);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->warnings.size(), 201u);
  EXPECT_EQ(r->warnings[199], "第 201 列（#200）：有卡號但沒有姓名，這一筆不匯入；要匯入請先在檔案補上姓名");
  EXPECT_EQ(r->warnings.back(), "還有 50 則提醒未列出");
}

TEST_F(PeopleFileReader, FileLettersFollowTheFirstLine) {
  // A single M in the order: a first line of 17 cells means the file leaves it out.
  const std::string without_m = "ABCDEFGHIJKLWOPQR";
  // Without M, the letter O moves from index 14 to 13, where the full order has W. Getting A123 as
  // national_id shows that the letters follow the cell count of the first line.
  const auto r = read("a.txt", line({{'A', "1"}, {'C', "甲"}, {'O', "A123"}}, '\t', without_m));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(records(*r).at(0).at("national_id"), "A123");
  const auto with_m = read("a.txt", line({{'A', "1"}, {'C', "甲"}, {'O', "A123"}}));
  ASSERT_TRUE(with_m);
  EXPECT_EQ(records(*with_m).at(0).at("national_id"), "A123");
}

TEST_F(PeopleFileReader, FixedWidthLinesWithAHeaderLine) {
  PeopleIoFormat f = default_people_io_format();
  f.order = {"A", "B", "C", "P", "H", "", "", "", "", "", "", "", "", "", "", "", "", ""};
  f.separator = "space";
  f.from = 1;
  f.to = 100;
  set_format(f);
  // Pads to a width in characters, not bytes: UTF-8 continuation bytes have 10 as their top bits
  // and are not counted. 陳大文 is 9 bytes but 3 characters, so width 30 adds 27 spaces. A longer
  // text is returned uncut.
  auto pad = [](std::string s, std::size_t chars) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return s + std::string(chars > n ? chars - n : 0, ' ');
  };
  const std::string header = pad("Addres", 6) + " " + pad("Card #", 11) + " " + pad("Name", 30) + " " +
                             pad("_<Address>_", 44) + " " + "UserID";
  // The address cell is 40 characters wide here but 44 in the header, so the last column starts at
  // offset 91 in the data and 95 in the header. Data must be cut by its own widths, and the last
  // column takes the rest of the line, inner space included.
  const std::string data = pad("7", 6) + " " + pad("00001:00002", 11) + " " + pad("陳大文", 30) + " " +
                           pad("高雄市", 40) + " " + "E7 rest";
  const auto r = read("a.txt", header + "\r\n" + data + "\r\n");
  ASSERT_TRUE(r) << r.error().message;
  const auto rows = records(*r);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("user_no"), "7");
  EXPECT_EQ(rows[0].at("name"), "陳大文");
  EXPECT_EQ(rows[0].at("address"), "高雄市");
  EXPECT_EQ(rows[0].at("emp_id"), "E7 rest");
}

TEST_F(PeopleFileReader, CsvAndSpreadsheetPassThroughOrConvert) {
  // The CSV is rewritten rather than copied: the byte order mark and the final line break are gone
  // and the cells are quoted.
  const auto plain = read("people.csv", "\xEF\xBB\xBFname,user_no\r\n王,3\n");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->converted);
  EXPECT_TRUE(plain->warnings.empty());
  EXPECT_EQ(plain->csv_text, "\"name\",\"user_no\"\r\n\"王\",\"3\"");

  // Big5 bytes of 「王」 in a .dat file: decoded, read as CSV.
  const auto big5 = read("people.dat", "name\n\xA4\xFD\n");
  ASSERT_TRUE(big5);
  EXPECT_EQ(big5->csv_text, "\"name\"\r\n\"王\"");

  // A spreadsheet in the format's header row is converted.
  auto cells = [](const std::string& l) {
    std::vector<std::string> out;
    // Cuts at tabs and keeps empty cells, the last one included, so the sheet has the same 18
    // columns as the text line.
    for (std::size_t at = 0;;) {
      const std::size_t t = l.find('\t', at);
      out.push_back(l.substr(at, t == std::string::npos ? std::string::npos : t - at));
      if (t == std::string::npos) return out;
      at = t + 1;
    }
  };
  const std::string book = xlsx::write_xlsx({xlsx::XlsxSheet{
      .name = "人員", .rows = {cells(kHeader), cells(line({{'A', "5"}, {'C', "張三"}, {'B', "00001:00001"}}))},
      .validations = {}, .column_widths = {}, .header_row = 0, .hidden = false}});
  const auto sheet = read("People.XLSX", book);
  ASSERT_TRUE(sheet) << sheet.error().message;
  EXPECT_TRUE(sheet->converted);
  EXPECT_EQ(records(*sheet).at(0).at("name"), "張三");

  // No sheet named by the workbook: the lowest sheet number wins, not archive order.
  const std::string sheet_xml = "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>{}</t></is></c></row>"
                                "</sheetData></worksheet>";
  auto with_value = [&](const char* v) {
    std::string s = sheet_xml;
    return s.replace(s.find("{}"), 2, v);
  };
  const std::string unnamed = xlsx::write_zip_archive(
      {{"xl/workbook.xml", "<workbook><sheets></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels", "<Relationships></Relationships>"},
       {"xl/worksheets/sheet10.xml", with_value("ten")},
       {"xl/worksheets/sheet2.xml", with_value("two")}});
  // sheet10 is first in the archive and also sorts first as text, so it takes a numeric comparison
  // of 10 and 2 to get two.
  const auto lowest = read("b.xlsx", unnamed);
  ASSERT_TRUE(lowest) << lowest.error().message;
  EXPECT_EQ(lowest->csv_text, "\"two\"");
  const auto none = read("b.xlsx", xlsx::write_zip_archive({{"xl/workbook.xml", "<workbook/>"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Excel 檔案裡找不到工作表");
}

TEST(PeopleFileHelpers, DatesFlagsAndDecoding) {
  // 2023 has no 29 February, 2024010 has 7 digits, and 2024-01- has 8 characters that are not all
  // digits. 20000101 is a real date but counts as none; the text export writes it for a person
  // without a start date.
  struct Case {
    const char* cell;
    const char* date;
  } dates[] = {{"20240229", "2024-02-29"}, {" 20250315N ", "2025-03-15"}, {"20230229", ""},
               {"2024010", ""},           {"20000101", ""},             {"2024-01-", ""}};
  for (const auto& c : dates) EXPECT_EQ(parse_people_date(c.cell), c.date) << c.cell;
  // The index counts from 0: 2 is the F, and 3 lies past the end, which gives blank and not an
  // error.
  EXPECT_EQ(char_flag("1GF", 2, 'F'), "1");
  EXPECT_EQ(char_flag("1GF", 3, 'T'), "");
  EXPECT_EQ(char_flag("甲GF", 2, 'F'), "1");  // positions count characters
  EXPECT_EQ(decode_people_text("\xEF\xBB\xBF王"), "王");
  // FF FE marks UTF-16 little-endian, so 8B 73 is U+738B. The next input has no mark and starts
  // with a byte that cannot begin UTF-8, so it is read as Big5.
  EXPECT_EQ(decode_people_text("\xFF\xFE\x8B\x73"), "王");
  EXPECT_EQ(decode_people_text("\xA4\xFD"), "王");
  // The letter's place in the order is the cell index. A line that ends too early and a letter
  // outside the order both give blank.
  EXPECT_EQ(cell_for_letter({'A', 'C'}, {" 1 ", " x "}, 'C'), "x");
  EXPECT_EQ(cell_for_letter({'A', 'C'}, {" 1 "}, 'C'), "");
  EXPECT_EQ(cell_for_letter({'A', 'C'}, {" 1 ", "x"}, 'B'), "");
}

}  // namespace
}  // namespace veko::people_format
