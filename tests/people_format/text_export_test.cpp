/*
 * Turns stored persons into a people file as text, spreadsheet or CSV, then reads the bytes back
 * through the file reader and the import parser. The path out is load_export_people,
 * people_text_table and one of the render functions; import_back makes the return trip. No format
 * is stored in this database, so a file exported in the default format must match what the reader
 * assumes by default.
 */
#include "people_format/text_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/open.h"
#include "people_format/reader.h"
#include "people_import/rows.h"
#include "support/libreoffice.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace veko::people_format {
namespace {

namespace fs = std::filesystem;

class PeopleTextExport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    // Tag 458875 is 7 * 65536 + 123, which prints as 00007:00123. Person 7 has a name character
    // outside Big5 and a detailed policy; person 8 has just a name, to show the defaults; person 9
    // lies beyond the range 1 to 8 that table loads.
    for (const char* sql : {
             "INSERT INTO roveva_groups(id,name) VALUES(2,'大門')",
             "INSERT INTO users(user_no,name,emp_id,card_tag,pin) VALUES(7,'王😀明','E7',458875,4321)",
             "INSERT INTO users(user_no,name) VALUES(8,'空')",
             "INSERT INTO users(user_no,name) VALUES(9,'範圍外')",
             "INSERT INTO user_roveva(user_no,mode,zone,group_id,patrol,fp_card_omit,card_fp_omit,expire_enable,"
             "expire_y,expire_m,expire_d,antipassback) VALUES(7,1,5,2,1,0,1,1,31,12,31,1)",
             "INSERT INTO legacy_user_profiles(user_no,phone,birthday) VALUES(7,'0912','1990-02-03')",
         })
      ASSERT_TRUE(conn_->execute(sql)) << sql;
  }
  std::vector<std::vector<std::string>> table(const PeopleIoFormat& f) {
    auto people = load_export_people(*conn_, 1, 8);
    EXPECT_TRUE(people) << people.error().message;
    return people_text_table(f, *people);
  }
  // What the import makes of an exported file.
  std::vector<people_import::PeopleImportRow> import_back(const std::string& name, const std::string& bytes) {
    const auto read = read_people_text_file(*conn_, name, bytes, true);
    EXPECT_TRUE(read) << read.error().message;
    if (!read) return {};
    EXPECT_TRUE(read->converted);
    // The floor callback returns its text unchanged, so floor names are not checked here.
    const auto rows = people_import::parse_people_rows(
        *conn_, read->csv_text, [](db::Connection&, std::string_view s) -> Result<std::string> { return std::string(s); });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<people_import::PeopleImportRow>{};
  }
  // Must return void for ASSERT_TRUE to compile; a missing policy ends this helper, but the
  // calling test goes on.
  static void expect_person_seven(const people_import::PeopleImportRow& r) {
    EXPECT_EQ(r.user_no, 7u);
    EXPECT_EQ(r.card_tag, (7u << 16) | 123u);
    EXPECT_EQ(r.pin, 4321);
    EXPECT_EQ(r.emp_id, "E7");
    EXPECT_EQ(r.phone, "0912");
    ASSERT_TRUE(r.policy);
    EXPECT_EQ(r.policy->mode, 1);
    EXPECT_EQ(r.policy->group, 2);
    EXPECT_EQ(r.policy->zone, 5);
    EXPECT_EQ(r.policy->patrol, true);
    EXPECT_EQ(r.policy->card_only, true);
    EXPECT_EQ(r.policy->fp_only, false);
    EXPECT_EQ(r.policy->expiry, people_import::ImportPolicy::Expiry::date);
    EXPECT_EQ(r.policy->expire_y, 31);
    EXPECT_EQ(r.policy->expire_m, 12);
    EXPECT_EQ(r.policy->expire_d, 31);
    EXPECT_TRUE(r.policy->expire_enabled);
  }
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(PeopleTextExport, CellValues) {
  const auto t = table(default_people_io_format());
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], (std::vector<std::string>{"Addres", "Card #", "Name", "PIN", "Dep.(1)", "Group", "Zone", "UserID",
                                            "Car #", "Level", "Begin", "Expiry", "Mode", "VISA_ID", "Address", "TEL#1",
                                            "TEL#2"}));
  // 1GxTD packs the policy: mode 1, G for patrol, x for fp_card_omit 0, T for card_fp_omit 1 and D
  // for the expiry. The stored year 31 is written as 2031, and the Y says that the expiry is on.
  EXPECT_EQ(t[1], (std::vector<std::string>{"00007", "00007:00123", "王😀明", "4321", "", "002", "05", "E7", "", "00",
                                            "20000101", "20311231Y", "1GxTD", "", "", "0912", ""}));
  // A person without card, PIN, policy or dates still gets fillers: zeros, 20000101 as begin and
  // 20791231N for no expiry.
  EXPECT_EQ(t[2], (std::vector<std::string>{"00008", "00000:00000", "空", "0000", "", "000", "00", "", "", "00",
                                            "20000101", "20791231N", "0xxxx", "", "", "", ""}));
}

TEST_F(PeopleTextExport, Big5TextWithCrLfDecodesBackAndImports) {
  const PeopleIoFormat f = default_people_io_format();
  const auto file = render_people_text(f, table(f));
  EXPECT_EQ(file.notes, std::vector<std::string>{"1 個字不在 Big5 字集，已換成「?」；需要保留請在格式設定改用 UTF-8"});
  const fs::path path = dir_.path() / "UserCard_2026-12-21.txt";
  // The temporary stream is closed at the end of the statement, so iconv reads a complete file. An
  // outside decoder also shows a mistake that the writer and the reader might share.
  std::ofstream(path, std::ios::binary) << file.bytes;
  const auto iconv = test::run_process({"/usr/bin/iconv", "-f", "BIG5", "-t", "UTF-8", path.string()});
  ASSERT_EQ(iconv.status, 0) << iconv.err;
  const std::string& text = iconv.out;
  // Padding counts characters: 王?明 plus 27 spaces fills the 30 of the name column, although the
  // name takes five bytes in Big5.
  EXPECT_NE(text.find("00007 \t00007:00123\t王?明" + std::string(27, ' ') + "\t4321  \t"), std::string::npos) << text;
  EXPECT_NE(text.find("\t20791231N \t"), std::string::npos);
  EXPECT_NE(text.find("\t_<Address                                 >_\t"), std::string::npos);
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
  EXPECT_TRUE(text.ends_with("\r\n"));
  std::size_t lines = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 3u);

  const auto rows = import_back("UserCard_2026-12-21.txt", file.bytes);
  ASSERT_EQ(rows.size(), 2u);
  expect_person_seven(rows[0]);
  EXPECT_EQ(rows[0].name, "王?明");
  EXPECT_EQ(rows[1].user_no, 8u);
  // The exported 00000:00000 must come back as no card, not as tag 0.
  EXPECT_EQ(rows[1].card_tag, std::nullopt);

  PeopleIoFormat utf8 = f;
  utf8.encoding = "utf8";
  const auto plain = render_people_text(utf8, table(utf8));
  EXPECT_TRUE(plain.notes.empty());
  EXPECT_NE(plain.bytes.find("王😀明"), std::string::npos);
}

TEST_F(PeopleTextExport, SeparatorsAndWidthsAreNoted) {
  ASSERT_TRUE(conn_->execute("UPDATE users SET name='陳,大文' WHERE user_no=8"));
  PeopleIoFormat comma = default_people_io_format();
  comma.separator = "comma";
  comma.encoding = "utf8";
  // A comma inside a name would split the cell and shift the later ones, so it is written in its
  // full-width form.
  const auto c = render_people_text(comma, table(comma));
  EXPECT_EQ(c.notes, std::vector<std::string>{"1 個欄位含有間隔符號或換行，已換成全形符號或空白"});
  EXPECT_NE(c.bytes.find(",陳，大文"), std::string::npos);

  // 35 letters are cut to the name column's 30, because a longer cell would push the following
  // ones out of their fixed places.
  ASSERT_TRUE(conn_->execute("UPDATE users SET name=?1 WHERE user_no=8", std::string(35, 'n')));
  PeopleIoFormat space = comma;
  space.separator = "space";
  const auto s = render_people_text(space, table(space));
  EXPECT_EQ(s.notes, std::vector<std::string>{"1 個欄位超過固定寬度；空白間隔時已截斷"});
  EXPECT_NE(s.bytes.find(" " + std::string(30, 'n') + " 0000"), std::string::npos);
}

TEST_F(PeopleTextExport, SpreadsheetImportsBackAndOpensInLibreOffice) {
  const PeopleIoFormat f = default_people_io_format();
  const auto t = table(f);
  const std::string book = render_people_xlsx(f, t);
  const auto rows = import_back("people_2026-12-21.xlsx", book);
  ASSERT_EQ(rows.size(), 2u);
  expect_person_seven(rows[0]);
  EXPECT_EQ(rows[0].name, "王😀明");

  const std::string csv = render_people_csv(t);
  // The literal is split because A and d are hex digits: joined, they would be read as part of the
  // last hex escape.
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBF" "Addres,Card #,Name,"));
  EXPECT_EQ(import_back("people_2026-12-21.csv", csv).size(), 2u);

  // Placed after the import checks, so those still run on a machine without LibreOffice.
  if (test::find_soffice().empty()) GTEST_SKIP() << "LibreOffice is not installed";
  std::ofstream(dir_.path() / "people.xlsx", std::ios::binary) << book;
  std::string error;
  const auto sheets = test::libreoffice_sheets_csv(dir_.path() / "people.xlsx", dir_.path(), &error);
  ASSERT_TRUE(sheets) << error;
  ASSERT_EQ(sheets->size(), 1u);
  EXPECT_EQ(sheets->begin()->second, test::libreoffice_style_csv(t));
}

}  // namespace
}  // namespace veko::people_format
