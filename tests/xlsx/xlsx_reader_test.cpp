/*
 * Tests the reader from the zip container up to cell values. The helpers build archives whose
 * headers can be made to disagree with their contents, and read_values runs the same chain as an
 * import: open, find the first sheet, load shared strings, walk the rows. Other tests call single
 * stages with hand-written XML to pin cell placement, limits and messages. The last one reads a
 * workbook from the project's own writer, directly and again after LibreOffice has saved it.
 */
#include "xlsx/xlsx_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "support/libreoffice.h"
#include "support/temp_dir.h"
#include "xlsx/xlsx_writer.h"

namespace veko::xlsx {
namespace {

namespace fs = std::filesystem;

// Archives are laid out by hand here, byte by byte, so a slip in the reader's
// offsets cannot agree with a slip in the writer's.
struct Entry {
  std::string name;
  std::string bytes;          // content as stored in the archive
  std::uint16_t method = 0;   // 0 stored, 8 deflate, ...
  // Kept apart from bytes so that a test can make the headers lie about the size.
  std::uint32_t declared = 0;  // uncompressed size written in the headers
};

// Appends the low n bytes of v, lowest first, as zip fields require: put(out, 20, 2) adds 14 00 in
// hex.
void put(std::string& out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

std::string deflate_raw(const std::string& in) {
  z_stream z{};
  // Negative window bits ask zlib for a raw stream without its own header and trailer, the form
  // zip entries hold.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case, so the single deflate call can finish; the surplus is cut off
  // afterwards.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Entry stored(std::string name, std::string bytes) {
  // Read before the return statement, whose initialisers run left to right and would move bytes
  // away first.
  const auto n = static_cast<std::uint32_t>(bytes.size());
  return {std::move(name), std::move(bytes), 0, n};
}

Entry deflated(std::string name, const std::string& bytes) {
  return {std::move(name), deflate_raw(bytes), 8, static_cast<std::uint32_t>(bytes.size())};
}

// Writes each entry's local header and data, then the central directory, then the end record with
// the comment. Checksums and times are left zero, so archives that open here also show that the
// reader does not depend on them.
std::string archive(const std::vector<Entry>& entries, const std::string& comment = {}) {
  std::string out, central;
  for (const auto& e : entries) {
    // The central directory points back to each local header by this position, so it is taken
    // before the header is written.
    const auto offset = static_cast<std::uint32_t>(out.size());
    out += "PK\x03\x04";
    put(out, 20, 2), put(out, 0, 2), put(out, e.method, 2), put(out, 0, 4), put(out, 0, 4);
    put(out, static_cast<std::uint32_t>(e.bytes.size()), 4), put(out, e.declared, 4);
    put(out, static_cast<std::uint32_t>(e.name.size()), 2), put(out, 0, 2);
    out += e.name + e.bytes;
    central += "PK\x01\x02";
    put(central, 20, 2), put(central, 20, 2), put(central, 0, 2), put(central, e.method, 2), put(central, 0, 4);
    put(central, 0, 4), put(central, static_cast<std::uint32_t>(e.bytes.size()), 4), put(central, e.declared, 4);
    put(central, static_cast<std::uint32_t>(e.name.size()), 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0, 2), put(central, 0, 2), put(central, 0, 4), put(central, offset, 4);
    central += e.name;
  }
  // The end record needs the start of the directory, which is the size of the output just before
  // the directory is added.
  const auto cd = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put(out, 0, 4), put(out, static_cast<std::uint32_t>(entries.size()), 2);
  put(out, static_cast<std::uint32_t>(entries.size()), 2), put(out, static_cast<std::uint32_t>(central.size()), 4);
  put(out, cd, 4), put(out, static_cast<std::uint32_t>(comment.size()), 2);
  return out + comment;
}

// The sheet is tied to rId7, while the relationships list a stylesheet first, so a reader that
// took the first target would open the wrong part.
const char* kWorkbook =
    R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="A" sheetId="1" r:id="rId7"/></sheets></workbook>)";
const char* kRels =
    R"(<Relationships><Relationship Id="rId1" Target="styles.xml"/><Relationship Id="rId7" Target="worksheets/sheet1.xml"/></Relationships>)";

std::string sheet(const std::string& rows) { return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"; }

// Tests change entries by position: 0 workbook, 1 relationships, 2 sheet, 3 shared strings if
// given. Stored and deflated parts are mixed so that both methods are read.
std::vector<Entry> book(const std::string& sheet_xml, const std::string& shared = {}) {
  std::vector<Entry> e{stored("xl/workbook.xml", kWorkbook), deflated("xl/_rels/workbook.xml.rels", kRels),
                       deflated("xl/worksheets/sheet1.xml", sheet_xml)};
  if (!shared.empty()) e.push_back(stored("xl/sharedStrings.xml", shared));
  return e;
}

// What an importer does: open, find the first sheet, strip prefixes, walk rows.
Result<std::vector<std::vector<std::string>>> read_values(const std::string& file,
                                                          std::size_t max_rows = kXlsxPeopleRowLimit) {
  // The filter decides which parts are unpacked at all.
  VEKO_TRY_ASSIGN(auto parts, open_xlsx(file, xlsx_keep_part));
  const auto name = first_sheet_part(parts);
  if (!name) return fail("no sheet");
  std::vector<std::string> shared;
  // A workbook without shared strings is valid; the list then stays empty.
  if (const auto s = find_part(parts, "xl/sharedStrings.xml"))
    shared = parse_shared_strings(xlsx_strip_element_prefixes(utf8_lossy(*s)));
  std::vector<XlsxRow> rows;
  // The sheet part is dereferenced unchecked because first_sheet_part names only parts that exist.
  VEKO_TRY(parse_sheet_rows(xlsx_strip_element_prefixes(utf8_lossy(*find_part(parts, *name))), shared, max_rows,
                            collect_sheet_rows(rows)));
  std::vector<std::vector<std::string>> values;
  for (const auto& r : rows) {
    values.emplace_back();
    for (const auto& c : r.cells) values.back().push_back(c.value);
  }
  return values;
}

// An empty string means the archive opened.
std::string error_of(const Result<std::vector<XlsxPart>>& r) { return r ? "" : r.error().message; }

TEST(XlsxReader, ContainerRefusals) {
  const char* kNot = "不是有效的 Excel（.xlsx）檔案";
  auto truncated_sheet = book(sheet("<row><c><v>1</v></c></row>"));
  truncated_sheet[2].bytes.resize(truncated_sheet[2].bytes.size() / 2);
  auto lying_stored = book(sheet(""));
  // One byte more than is stored here, and one byte fewer than inflates for the deflated sheet
  // below, so a mismatch is tried in both directions.
  lying_stored[0].declared += 1;
  auto lying_deflated = book(sheet("<row/>"));
  lying_deflated[2].declared -= 1;
  auto unsupported = book(sheet(""));
  unsupported[2].method = 12;
  auto oversized = book(sheet(""));
  // Only the header claims the size; the data stays tiny, so the refusal rests on the declared
  // number.
  oversized[2].declared = kXlsxPartLimit + 1;
  // The first file is 4 + 17 = 21 bytes, one short of the smallest end record. The archive of the
  // last case is filled in below, with the longest comment a two-byte length can state; its empty
  // error means it must open.
  struct Case {
    const char* what;
    std::string file;
    std::string error;
  } cases[] = {
      {"21 bytes", std::string("PK\x05\x06") + std::string(17, '\0'), kNot},
      {"no end record", std::string(200, 'x'), kNot},
      {"truncated deflate", archive(truncated_sheet), kNot},
      {"stored size differs", archive(lying_stored), kNot},
      {"inflated size differs", archive(lying_deflated), kNot},
      {"method 12 in a kept part", archive(unsupported), "Excel 檔案使用不支援的壓縮方式；請另存為 CSV 再匯入"},
      {"declared over 16 MiB", archive(oversized), "Excel 檔案內容過大，請拆分後再匯入"},
      {"end record behind a 65,535-byte comment", "", ""},
  };
  cases[7].file = archive(book(sheet("")), std::string(65535, 'c'));
  for (const auto& c : cases) EXPECT_EQ(error_of(open_xlsx(c.file, xlsx_keep_part)), c.error) << c.what;

  auto props = book(sheet("<row><c><v>5</v></c></row>"));
  // The same unsupported method as above, but in a part the filter does not keep, so it must not
  // stop the import.
  props.push_back({"docProps/core.xml", "whatever", 12, 8});
  const auto read = read_values(archive(props));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (std::vector<std::vector<std::string>>{{"5"}}));
}

TEST(XlsxReader, ZipBombStopsNearTheBudget) {
  // 64 MiB of zeros deflate to a few tens of KiB; the header claims 100 bytes.
  auto bomb = book(sheet(""));
  bomb[2] = deflated("xl/worksheets/sheet1.xml", std::string(64u << 20, '\0'));
  // The false size would pass a check of the headers, so the limit has to act on the bytes as they
  // are inflated.
  bomb[2].declared = 100;
  const auto file = archive(bomb);
  // Shows that the archive itself is small and cannot be refused for its own length.
  ASSERT_LT(file.size(), 1u << 20);
  EXPECT_EQ(error_of(open_xlsx(file, xlsx_keep_part)), "Excel 檔案內容過大，請拆分後再匯入");

  // Two honest parts of 16 MiB each exhaust the 32 MiB budget; a third byte does not fit.
  std::vector<Entry> full{deflated("xl/worksheets/a.xml", std::string(16u << 20, 'a')),
                          deflated("xl/worksheets/b.xml", std::string(16u << 20, 'b')),
                          deflated("xl/worksheets/c.xml", "c")};
  EXPECT_EQ(error_of(open_xlsx(archive(full), xlsx_keep_part)), "Excel 檔案內容過大，請拆分後再匯入");
  // Without the third part the total is exactly 32 MiB, which is still allowed.
  full.pop_back();
  EXPECT_EQ(error_of(open_xlsx(archive(full), xlsx_keep_part)), "");
}

TEST(XlsxReader, SheetCells) {
  // Index 1 is an empty item that still takes its place. Index 2 joins its text runs and ignores
  // the phonetic reading. In index 3 the first two references are decoded, while the unknown name,
  // the lone surrogate and the capital-X form stay as written.
  const std::string shared =
      R"(<sst><si><t>甲</t></si><si/><si><r><t>漢</t></r><r><t xml:space="preserve"> 字</t></r>)"
      R"(<rPh sb="0" eb="1"><t>かん</t></rPh></si><si><t>&#x4E59;&amp;&nbsp;&#xD800;&#X41;</t></si></sst>)";
  // Cells without a reference go one column after the previous cell, and string index 9 does not
  // exist. The lower-case aa7 counts for its column only. In row 10, A comes after B and C. The
  // closing empty row and the look-alike <rows> must yield nothing.
  const std::string rows =
      R"(<row><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>2</v></c><c t="s"><v>9</v></c></row>)"
      R"(<row><c r="aa7"><v>45292</v></c></row>)"
      R"(<row r="10"><c r="B10" t="b"><v>0</v></c><c t="b"><v>1</v></c><c r="A10" t="s"><v>3</v></c></row>)"
      R"(<row><c r="A4" t="inlineStr"><is><t>內&lt;聯</t></is></c><c r="B4"><f>1+1</f><v>2</v></c></row>)"
      R"(<row r="5"/><rows><c><v>x</v></c></rows>)";
  std::vector<XlsxRow> got;
  const auto strip = [](const std::string& s) { return xlsx_strip_element_prefixes(s); };
  ASSERT_TRUE(parse_sheet_rows(strip(sheet(rows)), parse_shared_strings(strip(shared)), 100, collect_sheet_rows(got)));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].number, 1u);
  // Column B was skipped and is filled with a blank cell; the missing string index gives an empty
  // value that keeps its type.
  EXPECT_EQ(got[0].cells, (std::vector<XlsxCell>{{"甲", "s", false}, {}, {"漢 字", "s", false}, {"", "s", false}}));
  EXPECT_EQ(got[1].number, 2u);
  // A to Z are 26 columns and AA is the 27th, so 26 blanks come before the value.
  ASSERT_EQ(got[1].cells.size(), 27u);
  EXPECT_EQ(got[1].cells[26].value, "45292");
  EXPECT_EQ(got[2].number, 10u);
  EXPECT_EQ(got[2].cells, (std::vector<XlsxCell>{{"乙&&nbsp;&#xD800;&#X41;", "s", false}, {"FALSE", "b", false},
                                                 {"TRUE", "b", false}}));
  // The row has no number of its own and gets its position, the fourth, although the one before it
  // was numbered 10.
  EXPECT_EQ(got[3].number, 4u);
  // The last field marks a formula; the value is the cached result, not the formula text.
  EXPECT_EQ(got[3].cells, (std::vector<XlsxCell>{{"內<聯", "inlineStr", false}, {"2", "", true}}));

  std::string csv;
  // The extra row holds a comma and quotes, so its field is quoted with the quotes doubled, and
  // the empty B9 still yields a trailing comma. Lines are joined by a newline, with none after the
  // last.
  ASSERT_TRUE(parse_sheet_rows(strip(sheet(rows + R"(<row><c><v>a,"b"</v></c><c r="B9"/></row>)")),
                               parse_shared_strings(strip(shared)), 100, xlsx_rows_to_csv(csv)));
  EXPECT_EQ(csv, "甲,,漢 字,\n,,,,,,,,,,,,,,,,,,,,,,,,,,45292\n乙&&nbsp;&#xD800;&#X41;,FALSE,TRUE\n內<聯,2\n"
                 "\"a,\"\"b\"\"\",");
}

TEST(XlsxReader, SheetRefusals) {
  // DX is column 4 * 26 + 24 = 128, the last one accepted, and DY is 129. The third case carries a
  // value of 4096 characters and fails only on its unclosed row, which shows that this length
  // passes.
  struct Case {
    std::string rows;
    std::string error;
  } cases[] = {
      {R"(<row r="3"><c r="DX3"><v>1</v></c></row><row r="4"><c r="DY4"><v>1</v></c></row>)", "第 4 列超出範本欄位範圍"},
      {R"(<row r="2"><c><v>)" + std::string(4097, 'x') + "</v></c></row>", "第 2 列有過長的欄位"},
      {R"(<row r="2"><c><v>)" + std::string(4096, 'x') + "</v></c></row><row><c>", "Excel 工作表列格式不完整"},
  };
  for (const auto& c : cases) {
    std::vector<XlsxRow> rows;
    const auto r = parse_sheet_rows(sheet(c.rows), {}, 100, collect_sheet_rows(rows));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }

  std::string many;
  // 15501 rows are still accepted.
  for (int i = 0; i < 15501; ++i) many += "<row><c><v>1</v></c></row>";
  std::vector<XlsxRow> rows;
  EXPECT_TRUE(parse_sheet_rows(sheet(many), {}, kXlsxScheduleRowLimit, collect_sheet_rows(rows)));
  EXPECT_EQ(rows.size(), 15501u);
  rows.clear();
  // The two added rows have no cells, yet they push the sheet over the limit: rows count even when
  // nothing is collected from them.
  const auto over = parse_sheet_rows(sheet(many + "<row/><row></row>"), {}, kXlsxScheduleRowLimit,
                                     collect_sheet_rows(rows));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Excel 列數超過匯入上限，請拆分檔案");
}

TEST(XlsxReader, PrefixedElementsReadLikePlainOnes) {
  // Only element names lose their prefix, in opening and closing tags alike. The attribute r:id,
  // the comment and the XML declaration stay as they are.
  EXPECT_EQ(xlsx_strip_element_prefixes(R"(<?xml v="1"?><!-- a:b --><x:row r:id="1"><x:c/></x:row>)"),
            R"(<?xml v="1"?><!-- a:b --><row r:id="1"><c/></row>)");
  const std::string plain = sheet(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>b</t></is></c></row>)");
  std::string prefixed = R"(<x:worksheet xmlns:x="m"><x:sheetData><x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c>)"
                         R"(<x:c r="B1" t="inlineStr"><x:is><x:t>b</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>)";
  auto wb = book(plain, "<sst><si><t>a</t></si></sst>");
  const auto want = read_values(archive(wb));
  ASSERT_TRUE(want);
  EXPECT_EQ(*want, (std::vector<std::vector<std::string>>{{"a", "b"}}));
  // From here each part is swapped for a prefixed twin, with a different prefix in the
  // relationships and a target that starts at the package root. The values must equal those of the
  // plain workbook.
  wb[0] = stored("xl/workbook.xml",
                 R"(<x:workbook xmlns:x="m" xmlns:r="r"><x:sheets><x:sheet name="A" r:id="rId7"/></x:sheets></x:workbook>)");
  wb[1] = stored("xl/_rels/workbook.xml.rels",
                 R"(<p:Relationships xmlns:p="p"><p:Relationship Id="rId7" Target="/xl/worksheets/sheet1.xml"/></p:Relationships>)");
  wb[2] = deflated("xl/worksheets/sheet1.xml", prefixed);
  wb[3] = stored("xl/sharedStrings.xml", R"(<x:sst xmlns:x="m"><x:si><x:t>a</x:t></x:si></x:sst>)");
  const auto got = read_values(archive(wb));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, *want);
}

TEST(XlsxReader, FirstSheetTargets) {
  // Relative targets start from xl/, a leading slash from the package root, and one that already
  // begins with xl/ is not prefixed twice. Backslashes and "./" are tidied, but ".." finds nothing
  // even where it would lead to an existing part.
  struct Case {
    std::string target;
    std::string part;  // the part that exists
    std::optional<std::string> found;
  } cases[] = {
      {"worksheets/sheet1.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"./worksheets\\sheet1.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"/./xl/worksheets/s.xml", "xl/worksheets/s.xml", "xl/worksheets/s.xml"},
      {"xl/worksheets/s.xml", "xl/worksheets/s.xml", "xl/worksheets/s.xml"},
      {"worksheets/../worksheets/s.xml", "xl/worksheets/s.xml", std::nullopt},
      {"worksheets/missing.xml", "xl/worksheets/s.xml", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<XlsxPart> parts{
        {"xl/workbook.xml", R"(<workbook><sheets><sheet name="A" id="rId2"/></sheets></workbook>)"},
        {"xl/_rels/workbook.xml.rels",
         R"(<Relationships><Relationship Id="rId2" Target=")" + c.target + R"("/></Relationships>)"},
        {c.part, "<worksheet/>"}};
    EXPECT_EQ(first_sheet_part(parts), c.found) << c.target;
  }
}

TEST(XlsxReader, ReadsOurWorkbookAndItsLibreOfficeResave) {
  // Chosen to be easily damaged: leading zeros that a number would lose, characters XML must
  // escape, an empty first cell and a line break inside a value.
  const std::vector<std::vector<std::string>> rows{
      {"工號", "姓名", "卡號"}, {"007", "王\"小明\" & <友>", "00007:00123"}, {"", "李,四", "a\nb"}};
  const std::string ours = write_xlsx({XlsxSheet{.name = "人員", .rows = rows, .validations = {},
                                                 .column_widths = {}, .header_row = 0, .hidden = false}});
  auto direct = read_values(ours);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->at(0), rows[0]);
  EXPECT_EQ(direct->at(1), rows[1]);
  EXPECT_EQ(direct->at(2), (std::vector<std::string>{"", "李,四", "a\nb"}));

  // The direct reading has been checked by now; only the LibreOffice half is skipped where it is
  // missing.
  if (test::find_soffice().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  test::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // LibreOffice opens it.
  std::ofstream(dir.path() / "book.xlsx", std::ios::binary) << ours;
  std::string error;
  const auto saved = test::libreoffice_resave_xlsx(dir.path() / "book.xlsx", dir.path(), &error);
  ASSERT_TRUE(saved) << error;
  const std::string& resaved = *saved;
  const auto parts = open_xlsx(resaved, xlsx_keep_part);
  ASSERT_TRUE(parts) << parts.error().message;
  ASSERT_TRUE(find_part(*parts, "xl/sharedStrings.xml"));  // LibreOffice writes shared strings
  const auto back = read_values(resaved);
  ASSERT_TRUE(back) << back.error().message;
  // Compared with the direct reading, so both ways of storing text must give the same values.
  EXPECT_EQ(*back, *direct);
}

}  // namespace
}  // namespace veko::xlsx
