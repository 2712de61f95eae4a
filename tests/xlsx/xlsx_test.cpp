/*
 * Checks the spreadsheet writer from its small helpers up to whole workbooks. Text helpers and ZIP
 * headers are compared in memory. The archive and workbook tests then write the bytes into a
 * temporary directory and let unzip or LibreOffice read them. Where such a tool is not installed
 * the test is skipped from that point, so the in-memory checks stand before the skip. people_sheet
 * feeds both workbook tests, and its odd cells return in their expected strings.
 */
#include "xlsx/xlsx_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "support/libreoffice.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "xlsx/zip.h"

namespace veko::xlsx {
namespace {

namespace fs = std::filesystem;

// Reads n bytes, at most 4, as a little-endian number from the highest byte down: the bytes 00 08
// give 0x0800. The cast keeps a byte above 0x7F from being sign-extended over the upper bits.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Gives the first match in directory order, or an empty string, which the tests take as their
// reason to skip.
std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/lib/libreoffice/program"})
    if (fs::exists(fs::path(dir) / name)) return (fs::path(dir) / name).string();
  return {};
}

TEST(XlsxText, ColumnLettersAndEscaping) {
  struct Case {
    std::size_t index;
    const char* letters;
  } cols[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}};
  // One and two letters make 26 + 676 = 702 names, so index 701 is still ZZ and 702 is the first
  // with three.
  for (const auto& c : cols) EXPECT_EQ(xlsx_column_letters(c.index), c.letters) << c.index;
  // XML 1.0 forbids the form feed and the byte 01, so both must vanish, while tab and line ends
  // stay.
  EXPECT_EQ(xlsx_xml_escape("a&b<c>\"d'\te\nf\rg\x0ch\x01"), "a&amp;b&lt;c&gt;&quot;d'\te\nf\rgh");
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFB\xFF", "+/8="}};
  // The bytes FB FF split into 62, 63 and 60, which covers both + and / as well as single padding.
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(Zip, HeadersFollowTheByteLayout) {
  const std::string archive = write_zip_archive({{"a.txt", "hello"}, {"資料/b.txt", std::string(1000, 'x')}});
  ASSERT_EQ(archive.substr(0, 4), "PK\x03\x04");
  EXPECT_EQ(le(archive, 4, 2), 20u);
  // Bit 11 marks the entry name as UTF-8.
  EXPECT_EQ(le(archive, 6, 2), 0x0800u);
  EXPECT_EQ(le(archive, 8, 2), 8u);
  EXPECT_EQ(le(archive, 10, 2), 0u);
  // This is the DOS date 1 January 1980; a fixed date keeps the clock out of the bytes, as the
  // repeated write below requires.
  EXPECT_EQ(le(archive, 12, 2), 0x0021u);
  EXPECT_EQ(le(archive, 14, 4), 0x3610A686u);  // CRC-32 of "hello"
  EXPECT_EQ(le(archive, 22, 4), 5u);
  EXPECT_EQ(le(archive, 26, 2), 5u);
  EXPECT_EQ(le(archive, 28, 2), 0u);
  EXPECT_EQ(archive.substr(30, 5), "a.txt");

  // The end record takes 22 bytes when the archive has no comment.
  const std::size_t end = archive.size() - 22;
  ASSERT_EQ(archive.substr(end, 4), "PK\x05\x06");
  EXPECT_EQ(le(archive, end + 8, 2), 2u);
  EXPECT_EQ(le(archive, end + 10, 2), 2u);
  const std::size_t central = le(archive, end + 16, 4);
  EXPECT_EQ(le(archive, end + 12, 4), end - central);
  ASSERT_EQ(archive.substr(central, 4), "PK\x01\x02");
  EXPECT_EQ(le(archive, central + 4, 2), 20u);
  // A central record has one more two-byte field in front, so the 26 bytes from the needed version
  // to the extra length sit two bytes later than in the local header.
  EXPECT_EQ(archive.substr(central + 6, 26), archive.substr(4, 26));
  EXPECT_EQ(le(archive, central + 42, 4), 0u);
  EXPECT_EQ(archive, write_zip_archive({{"a.txt", "hello"}, {"資料/b.txt", std::string(1000, 'x')}}));

  const std::string unzip = find_program("unzip");
  if (unzip.empty()) GTEST_SKIP() << "unzip is not installed";
  test::TempDir dir;
  spit(dir.path() / "t.zip", archive);
  const auto tested = test::run_process({unzip, "-t", (dir.path() / "t.zip").string()});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;
}

XlsxSheet people_sheet() {
  XlsxSheet s;
  s.name = "人員 & <名單>";
  s.rows = {{"說明列"}, {"工號", "", "姓名"}, {"007", "", "王\"小明\" & <友>"}, {"2026-05-01", "x\ty"}};
  // Rows count from zero, so index 1 is row 2 of the sheet: the pane splits after 2 rows and
  // scrolling starts at A3.
  s.header_row = 1;
  s.column_widths = {16.0f, 18.5f};
  s.validations = {{2, "選項!$A$1:$A$3"}};
  return s;
}

TEST(Xlsx, PartsCarryTheSheetsAsWritten) {
  XlsxSheet hidden{.name = "選項", .rows = {{"甲"}, {"乙"}, {"丙"}}, .validations = {}, .column_widths = {},
                   .header_row = 99, .hidden = true};
  XlsxSheet empty{.name = "空", .rows = {}, .validations = {}, .column_widths = {}, .header_row = 0, .hidden = false};
  const std::string book = write_xlsx({people_sheet(), hidden, empty});
  EXPECT_EQ(book, write_xlsx({people_sheet(), hidden, empty}));

  const std::string unzip = find_program("unzip");
  if (unzip.empty()) GTEST_SKIP() << "unzip is not installed";
  test::TempDir dir;
  spit(dir.path() / "b.xlsx", book);
  auto part = [&](const char* name) {
    return test::run_process({unzip, "-p", (dir.path() / "b.xlsx").string(), name}).out;
  };
  const std::string sheet1 = part("xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet1.find(R"(<pane ySplit="2" topLeftCell="A3" activePane="bottomLeft" state="frozen"/>)"),
            std::string::npos);
  EXPECT_NE(sheet1.find(R"(<col min="1" max="1" width="16.0" style="2" customWidth="1"/><col min="2" max="2" width="18.5")"),
            std::string::npos);
  // The empty B2 is left out, so C2 depends on its own reference to stay in column C.
  EXPECT_NE(sheet1.find(R"(<row r="2"><c r="A2" t="inlineStr" s="1"><is><t xml:space="preserve">工號</t></is></c><c r="C2" t="inlineStr" s="1">)"),
            std::string::npos)
      << sheet1;
  EXPECT_NE(sheet1.find("王&quot;小明&quot; &amp; &lt;友&gt;"), std::string::npos);
  EXPECT_NE(sheet1.find(R"(sqref="C2:C1000"><formula1>選項!$A$1:$A$3</formula1>)"), std::string::npos);
  const std::string sheet3 = part("xl/worksheets/sheet3.xml");
  EXPECT_NE(sheet3.find("<sheetData></sheetData>"), std::string::npos);
  // header_row is 0 here, but a sheet without rows must not get a frozen pane.
  EXPECT_EQ(sheet3.find("pane"), std::string::npos);
  EXPECT_NE(part("xl/workbook.xml").find(R"(<sheet name="選項" sheetId="2" state="hidden" r:id="rId2"/>)"),
            std::string::npos);
  EXPECT_NE(part("xl/_rels/workbook.xml.rels").find(R"(Id="rId4")"), std::string::npos);
}

TEST(Xlsx, LibreOfficeReadsEverySheetBack) {
  if (test::find_soffice().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  test::TempDir dir;
  XlsxSheet hidden{.name = "選項", .rows = {{"甲"}, {"乙"}}, .validations = {}, .column_widths = {},
                   .header_row = 99, .hidden = true};
  spit(dir.path() / "book.xlsx", write_xlsx({people_sheet(), hidden}));
  std::string error;
  const auto sheets = test::libreoffice_sheets_csv(dir.path() / "book.xlsx", dir.path(), &error);
  ASSERT_TRUE(sheets) << error;
  ASSERT_EQ(sheets->size(), 2u);
  // Short rows are padded to three columns, 007 keeps its zeros and the date its form because the
  // cells are text, and CSV doubles the inner quotes.
  EXPECT_EQ(sheets->at("人員 & <名單>"), "說明列,,\n工號,,姓名\n007,,\"王\"\"小明\"\" & <友>\"\n2026-05-01,x\ty,\n");
  EXPECT_EQ(sheets->at("選項"), "甲\n乙\n");
}

}  // namespace
}  // namespace veko::xlsx
