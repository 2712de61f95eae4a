/*
 * Checks that the downloadable template and the import agree. One test pins the headers of each
 * scenario, one fills a row under those headers and sends it through the workbook writer, the
 * people file reader, the row resolver and the preview, and one builds the real template with its
 * lists. The last test inspects the worksheet XML first and then compares the sheets as
 * LibreOffice exports them. A renamed header that the import does not know therefore fails here.
 */
#include "people_import/template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/open.h"
#include "people_format/reader.h"
#include "people_import/preview.h"
#include "support/libreoffice.h"
#include "support/temp_dir.h"
#include "xlsx/xlsx_reader.h"
#include "xlsx/xlsx_writer.h"

namespace veko::people_import {
namespace {

namespace fs = std::filesystem;

Result<std::string> any_floor(db::Connection&, std::string_view s) { return std::string(s); }
// An empty optional means no objection, so the preview accepts any position.
Result<std::optional<std::string>> no_limit(db::Connection&, std::uint32_t) { return std::optional<std::string>(); }

class ImportTemplate : public ::testing::Test {
 protected:
  // The inactive department must not be offered in the template's list. The departments are
  // inserted in the opposite order to the one the list shows, so the expected sheet also pins the
  // sorting.
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->exec_script("INSERT INTO hr_departments(name) VALUES('研發'),('業務'),('舊部');"
                                   "UPDATE hr_departments SET active=0 WHERE name='舊部';"
                                   "INSERT INTO hr_positions(name) VALUES('專員')"));
  }
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(ImportTemplate, HeadersByScenario) {
  struct Case {
    const char* scenario;
    std::size_t count;
    const char* second, *seventh, *tenth, *eleventh;
  } cases[] = {
      {"company", 19, "工號", "部門", "離職日", "任職狀態"},
      {"community", 18, "編號", "戶別", "遷出日", "居住狀態"},
      {"lodging", 18, "編號", "房號", "退房日", "住宿狀態"},
  };
  // The scenarios share one column order and differ in wording, so fixed indexes can be compared:
  // 1, 6, 9 and 10 are the columns whose titles vary. Company has one column more, the person
  // kind, which stands last.
  for (const auto& c : cases) {
    const auto h = template_headers(c.scenario);
    ASSERT_EQ(h.size(), c.count) << c.scenario;
    EXPECT_EQ(h[1], c.second) << c.scenario;
    EXPECT_EQ(h[6], c.seventh) << c.scenario;
    EXPECT_EQ(h[9], c.tenth) << c.scenario;
    EXPECT_EQ(h[10], c.eleventh) << c.scenario;
  }
  EXPECT_EQ(template_headers("company").back(), "人員身分");
}

// Every template column is a column the import reads: a filled-in copy previews
// every value back.
TEST_F(ImportTemplate, FilledTemplateImports) {
  for (const char* scenario : {"company", "community", "lodging"}) {
    // Each scenario has its own word for the same state, and all three must be stored as
    // leave_pending.
    const std::string status = std::string_view(scenario) == "company"     ? "待離職"
                               : std::string_view(scenario) == "community" ? "待遷出"
                                                                           : "待退房";
    // The values stand in the order of template_headers, 18 of them for every scenario. A column
    // added or moved there needs the same change here, or values land under the wrong title.
    std::vector<std::string> row{"12", "A001", "王小明", "小明", "39700:12479", "1234", "研發", "專員",
                                 "2026-01-05", "2026-02-05", status, "0912", "m@x.tw", "男", "1990-02-03",
                                 "A123456789", "台北市", "ABC-1234"};
    if (std::string_view(scenario) == "company") row.push_back("會員");
    // Uses a plain sheet with only the headers and one row, so this test depends on the titles and
    // not on the lists or notes of the finished template.
    const std::string book = xlsx::write_xlsx({xlsx::XlsxSheet{.name = "人員", .rows = {template_headers(scenario), row},
                                                               .validations = {}, .column_widths = {},
                                                               .header_row = 0, .hidden = false}});
    const auto read = people_format::read_people_text_file(*conn_, "people_template.xlsx", book, true);
    ASSERT_TRUE(read) << read.error().message;
    const auto rows = resolve_import_rows(*conn_, read->csv_text, FillMode::none, any_floor);
    // Prints the CSV as well, because a failure may come from the reader's conversion and not from
    // the rows.
    ASSERT_TRUE(rows) << rows.error().message << read->csv_text;
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_EQ(r.user_no, 12u) << scenario;
    EXPECT_EQ(r.emp_id, "A001");
    EXPECT_EQ(r.alias, "小明");
    EXPECT_EQ(r.card_display, "39700:12479");
    EXPECT_EQ(r.pin, 1234);
    EXPECT_EQ(r.department, "研發");
    EXPECT_EQ(r.position, "專員");
    EXPECT_EQ(r.employment_start, "2026-01-05");
    EXPECT_EQ(r.employment_end, "2026-02-05");
    EXPECT_EQ(r.employment_status, "leave_pending") << scenario;
    EXPECT_EQ(r.phone, "0912");
    EXPECT_EQ(r.email, "m@x.tw");
    EXPECT_EQ(r.gender, 0);
    EXPECT_EQ(r.birthday, "1990-02-03");
    EXPECT_EQ(r.national_id, "A123456789");
    EXPECT_EQ(r.address, "台北市");
    EXPECT_EQ(r.car_no, "ABC-1234");
    if (std::string_view(scenario) == "company") {
      EXPECT_EQ(r.person_kind, "member");
    }
    // The rows may parse and still be refused by the preview, so the same text goes through both.
    EXPECT_TRUE(preview_people_import(*conn_, read->csv_text, true, FillMode::none, any_floor, no_limit)
                    .starts_with(R"({"ok":true)"));
  }
}

TEST_F(ImportTemplate, WorkbookOpensInLibreOfficeWithItsLists) {
  const auto book = people_import_template(*conn_, "company");
  ASSERT_TRUE(book) << book.error().message;
  // The filter picks the worksheet parts, where the validation formulas are stored.
  const auto parts = xlsx::open_xlsx(*book, [](std::string_view name) { return name.starts_with("xl/worksheets/"); });
  ASSERT_TRUE(parts) << parts.error().message;
  std::string validations;
  // All sheets are joined so that the search does not depend on which part holds the people sheet.
  for (const auto& p : *parts) validations += p.bytes;
  // The ranges start below the heading and end at the last entry: two active departments give A2
  // to A3, one position gives B2 to B2, three states C2 to C4 and two kinds D2 to D3.
  for (const char* list : {"'選項'!$A$2:$A$3", "'選項'!$B$2:$B$2", "'選項'!$C$2:$C$4", "'選項'!$D$2:$D$3"})
    EXPECT_NE(validations.find(list), std::string::npos) << list;

  const fs::path path = dir_.path() / "people_template.xlsx";
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before LibreOffice opens it.
  std::ofstream(path, std::ios::binary) << *book;
  // Skipping this late means the range checks above still run on machines without LibreOffice.
  if (test::find_soffice().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  std::string error;
  const auto sheets = test::libreoffice_sheets_csv(path, dir_.path(), &error);
  ASSERT_TRUE(sheets) << error;
  ASSERT_EQ(sheets->size(), 3u);
  EXPECT_EQ(sheets->at("人員"), test::libreoffice_style_csv({template_headers("company")}));
  // The lists differ in length, so shorter columns are padded with empty cells. 舊部 is inactive and
  // absent.
  EXPECT_EQ(sheets->at("選項"), test::libreoffice_style_csv({{"部門與職務：部門", "職稱", "任職狀態", "人員身分"},
                                        {"業務", "專員", "在職", "員工"},
                                        {"研發", "", "待離職", "會員"},
                                        {"", "", "已離職", ""}}));
  const std::string notes = sheets->at("欄位說明");
  EXPECT_TRUE(notes.starts_with("欄位,說明,範例\n用戶位置,"));
  EXPECT_NE(notes.find("\n卡號,可留空；格式為 高:低（例如 39700:12479），或 32 位整數卡號。,39700:12479\n"),
            std::string::npos)
      << notes;
  // The closing remark fills only the first of three columns, hence the two commas at the end.
  EXPECT_TRUE(notes.ends_with("\n只會更新檔案中有填的欄位；匯入只存電腦，卡機要另外按「同步卡機」。,,\n")) << notes;
}

}  // namespace
}  // namespace veko::people_import
