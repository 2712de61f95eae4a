/*
 * Builds 576-byte person records and 64-byte name-table entries in memory, writes the tables into
 * a temporary directory, and passes the records to default_usr_to_csv. The CSV that comes back is
 * read again with parse_csv_text, so the tests compare cells and not quoting. A person's number is
 * the record's index in the file, which is why file_of puts an empty record first and why skipped
 * records still use up a number.
 */
#include "people_import/default_usr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "people_import/csv.h"
#include "support/temp_dir.h"

namespace veko::people_import {
namespace {

// Records are laid out here from the byte table, independently of the reader.
struct Record {
  std::string bytes = std::string(576, '\0');
  // The setters return the record itself so that one statement can fill many offsets. Offsets are
  // not range checked, so a caller must stay below 576.
  Record& u8(std::size_t at, unsigned v) {
    bytes[at] = static_cast<char>(v);
    return *this;
  }
  // Low byte first: 1234 is 0x04D2 and is stored as D2 04.
  Record& u16(std::size_t at, unsigned v) { return u8(at, v & 0xFF).u8(at + 1, v >> 8); }
  // ASCII and BMP text as UTF-16LE code units.
  Record& text(std::size_t at, std::u16string s) {
    for (std::size_t i = 0; i < s.size(); ++i) u16(at + 2 * i, s[i]);
    return *this;
  }
};

std::string file_of(const std::vector<Record>& records) {
  std::string out(576, '\0');  // record 0 is never a person
  for (const auto& r : records) out += r.bytes;
  return out;
}

// Each entry is the first 64 bytes of a record, room for 32 UTF-16 units, and its index in the
// list is the code that people records refer to. A longer name would be cut here without notice.
std::string table_of(const std::vector<std::u16string>& names) {
  std::string out;
  for (const auto& n : names) {
    Record r;
    r.text(0, n);
    out += r.bytes.substr(0, 64);
  }
  return out;
}

void spit(const std::filesystem::path& p, const std::string& b) { std::ofstream(p, std::ios::binary) << b; }

TEST(DefaultUsr, ConvertsRecordsWithTheirTables) {
  test::TempDir dir;
  spit(dir.path() / "Default.usrdep", table_of({u"", u"總務", u"研發"}));
  std::vector<std::u16string> groups(10, u"");
  groups[3] = u" 早班 ";
  spit(dir.path() / "Default.wrk", table_of(groups));

  Record full;
  full.u16(0, 1234).u16(2, 12479).u16(12, 39700).u8(5, 0x80 | 0x40 | 0x04).u8(6, 7).u16(14, 2031).u8(8, 12).u8(9, 31);
  full.u8(10, 5).u8(11, 2).text(16, u"E001").text(56, u"王小明").u8(121, 3).u8(129, 2).u8(130, 1).u8(131, 1);
  full.u16(140, 2024).u8(142, 1).u8(143, 2).u16(144, 1990).u8(146, 13).u8(147, 1);
  full.text(164, u"A123456789").text(204, u"小明").text(244, u"0912").text(324, u"w@x.tw");
  full.text(404, u"台北市,中正區 \"一\"號").text(544, u"ABC-1234");
  // Has a PIN but neither a name nor the 0x80 bit at offset 5, so it yields no row. The next
  // record differs in that bit and is exported.
  Record pin_only_unused;
  pin_only_unused.u16(0, 55);
  Record pin_only_used;
  pin_only_used.u16(0, 56).u8(5, 0x80);
  Record long_name;  // 32 characters fill the field; offset 120 on is not part of it
  long_name.text(56, std::u16string(32, u'甲')).u8(120, 'Z').u16(2, 1).u8(121, 12);
  // Both card halves are 0xFFFF, which reads as no card, so the card cell is expected to be empty.
  Record all_ones;
  all_ones.u16(2, 0xFFFF).u16(12, 0xFFFF).text(56, u"滿");

  const auto csv = default_usr_to_csv(dir.path(), file_of({full, pin_only_unused, pin_only_used, long_name, all_ones}));
  ASSERT_TRUE(csv) << csv.error().message;
  const auto rows = parse_csv_text(*csv);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_TRUE(csv->starts_with("user_no,name,emp_id,alias,card,pin,gender,birthday,"));
  EXPECT_TRUE(csv->ends_with("\r\n"));
  // The month byte 13 makes an impossible birthday, which becomes an empty cell while the rest of
  // the row is kept. The padded table name comes out trimmed.
  EXPECT_EQ((*rows)[1], (CsvRow{"1", "王小明", "E001", "小明", "39700:12479", "1234", "1", "", "A123456789", "0912",
                                "w@x.tw", "台北市,中正區 \"一\"號", "ABC-1234", "2", "1", "3", "5", "7", "2", "3",
                                "2024-01-02", "2031-12-31", "1", "研發", "", "早班"}));
  // Row 2 carries number 3 because the unused record at index 2 was dropped without renumbering.
  EXPECT_EQ((*rows)[2].at(0), "3");
  EXPECT_EQ((*rows)[2].at(1), "3");  // named by its position
  EXPECT_EQ((*rows)[2].at(22), "0");
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += "甲";
  EXPECT_EQ((*rows)[3].at(1), thirty_two);
  EXPECT_EQ((*rows)[3].at(4), "0:00001");
  EXPECT_EQ((*rows)[3].at(25), "");  // code 12 lies beyond the 10-entry table
  EXPECT_EQ((*rows)[4].at(4), "");
}

TEST(DefaultUsr, Refusals) {
  test::TempDir dir;
  Record person;
  person.text(56, u"甲");
  struct Case {
    std::string usr;
    std::string error;
  } cases[] = {
      {std::string(576, '\0'), "Default.usr 沒有找到可匯入的人員"},
      {std::string(577, '\0'), "Default.usr 格式不符（檔案長度不是 576 位元組紀錄的整數倍）"},
      {std::string(575, '\0'), "Default.usr 格式不符（檔案長度不是 576 位元組紀錄的整數倍）"},
      {std::string(576 * 50001, '\0'), "Default.usr 超過 50,000 個位置，無法匯入"},
      {std::string(576 * 58255, '\0'), "Default.usr 超過 32 MB，無法匯入"},
  };
  // No name tables exist in the directory yet. The last case is 33,554,880 bytes, just above 32 MB
  // (33,554,432), and also has too many positions, so it shows that the size check answers first.
  for (const auto& c : cases) {
    const auto r = default_usr_to_csv(dir.path(), c.usr);
    ASSERT_FALSE(r) << c.usr.size();
    EXPECT_EQ(r.error().message, c.error) << c.usr.size();
  }
  std::string fifty_thousand(576 * 50000, '\0');
  // Puts the only person in the last slot of the largest accepted file. Index 0 counts towards the
  // 50,000 slots, so the highest number is 49999.
  fifty_thousand.replace(576 * 49999, 576, person.bytes);
  const auto big = default_usr_to_csv(dir.path(), fifty_thousand);
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_NE(big->find("\r\n49999,甲,"), std::string::npos);

  spit(dir.path() / "Default.wrk", std::string(100, '\0'));
  const auto bad_table = default_usr_to_csv(dir.path(), file_of({person}));
  ASSERT_FALSE(bad_table);
  EXPECT_EQ(bad_table.error().message, (dir.path() / "Default.wrk").string() + " 的 701 代碼名稱表長度不符；未套用不明對照");
  // A length that is a whole number of entries is not enough: 501 entries are refused too.
  spit(dir.path() / "Default.wrk", std::string(64 * 501, '\0'));
  EXPECT_FALSE(default_usr_to_csv(dir.path(), file_of({person})));
}

TEST(DefaultUsr, Utf16Fields) {
  // Explicit lengths are needed because the literals contain zero bytes. Text ends at the first
  // zero unit, so the "c" after it is ignored.
  EXPECT_EQ(utf16le_field(std::string("a\0b\0\0\0c\0", 8)), "ab");
  EXPECT_EQ(utf16le_field(std::string("\x3D\xD8\x00\xDE", 4)), "\xF0\x9F\x98\x80");  // surrogate pair
  EXPECT_EQ(utf16le_field(std::string("\x00\xDC" "a\0", 4)), "\xEF\xBF\xBD" "a");     // lone low surrogate
  EXPECT_EQ(utf16le_field(std::string(" \0x\0\x00\x30", 6)), "x");                    // U+3000 trimmed
}

}  // namespace
}  // namespace veko::people_import
