/*
 * Turns CSV text into typed import rows and checks each field, or the exact refusal, against a
 * small database. parse_people_rows reads the cells and looks up missing user numbers from stored
 * employee numbers and cards; resolve_import_rows also applies the fill mode against stored
 * values. Row numbers in messages count data rows, so the row below the header is 1. One bad row
 * refuses the whole text. The floor check is passed in as a function, here two_floors.
 */
#include "people_import/rows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::people_import {
namespace {

// Stands in for the lift settings: two controlled floors.
Result<std::string> two_floors(db::Connection&, std::string_view list) {
  std::string out;
  std::size_t at = 0;
  const std::string s(list);
  // The comparison includes s.size() so that an empty list or a trailing comma still produces an
  // empty name, which is then refused. For "1F,2F" the names start at 0 and 3, and the loop ends
  // once the position is 6.
  while (at <= s.size()) {
    // Without the cap, npos for the last name would make comma + 1 wrap to 0 and the loop would
    // start again.
    const std::size_t comma = std::min(s.find(',', at), s.size());
    const std::string name = s.substr(at, comma - at);
    if (name != "1F" && name != "B1") return fail(fmt::format("沒有「{}」這個受控樓層；請先到「門禁 → 電梯」設定", name));
    out += (out.empty() ? "" : ",") + name;
    at = comma + 1;
  }
  return out;
}

class ImportRows : public ::testing::Test {
 protected:
  // The stored rows each serve a refusal or a lookup: person 5 owns a card and PIN 1111, persons 8
  // and 9 share an employee number so that it is ambiguous, group 3 is the only door group, and
  // "Engineer" is stored with a capital to test matching without case.
  void SetUp() override {
    auto c = db::open_database(dir_.file("veko.db"));
    ASSERT_TRUE(c) << c.error().message;
    conn_.emplace(std::move(*c));
    for (const char* sql : {
             "INSERT INTO users(user_no,name,emp_id,card_tag,pin) VALUES(5,'王','E5',2601791679,1111)",
             "INSERT INTO users(user_no,name,emp_id) VALUES(8,'林','DUP'),(9,'陳','DUP')",
             "INSERT INTO roveva_groups(id,name) VALUES(3,'大門')",
             "INSERT INTO hr_positions(name) VALUES('Engineer')",
         })
      ASSERT_TRUE(conn_->execute(sql)) << sql;
  }
  Result<std::vector<PeopleImportRow>> parse(const std::string& text) {
    return parse_people_rows(*conn_, text, two_floors);
  }
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(ImportRows, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"name\n", "請提供標題列與至少一筆人員資料"},
      {"ｎａｍｅ,user_no\n王,1\n", "找不到姓名欄，標題請使用 name 或 姓名"},
      {"name,\"x\n", "CSV 引號未成對，請修正檔案後再匯入"},
      {"name,user_no\n王,0\n", "第 1 列：用戶位置必須是 1 到 65535 的整數"},
      {"name,user_no\n王,1\n李,65536\n", "第 2 列：用戶位置必須是 1 到 65535 的整數"},
      {"name,user_no\n王,+12\n", "第 1 列：用戶位置必須是 1 到 65535 的整數"},
      {"name,user_no,phone\n,12,0912\n", "第 1 列：姓名不可空白"},
      {"name,phone\n,0912\n", "第 1 列：姓名不可空白"},
      {"name,alias\n王," + std::string(81, 'a') + "\n", "第 1 列：姓名、工號與別名最多 80 字"},
      {"name,pin\n王,+12\n", "第 1 列：開門密碼須為 0 到 65535 的數字"},
      {"name,pin\n王,65536\n", "第 1 列：開門密碼須為 0 到 65535 的數字"},
      {"name,gender\n王,M\n", "第 1 列：性別請填 男、女、0 或 1"},
      {"name,到職日\n王,2026/13/01\n", "第 1 列：到職日格式須為 YYYY-MM-DD"},
      {"name,離職日\n王,soon\n", "第 1 列：離職日格式須為 YYYY-MM-DD"},
      {"name,任職狀態\n王,休假\n", "第 1 列：任職狀態請填 在職、待離職 或 已離職"},
      {"name,人員身分\n王,訪客\n", "第 1 列：人員身分請填 員工 或 會員"},
      {"name,department1\n王,256\n", "第 1 列：701 部門代碼必須是 0 到 255"},
      {"name,policy_mode,policy_group,policy_zone,policy_expire\n王,1,3,0,2300-01-01\n",
       "第 1 列：到期日須為 2000 到 2255 年的 YYYY-MM-DD"},
      {"name,policy_mode,policy_group,policy_zone\n王,4,3,0\n", "第 1 列：管制模式無效"},
      {"name,policy_mode,policy_group,policy_zone\n王,1,3,64\n", "第 1 列：時段無效"},
      {"name,policy_mode,policy_group,policy_zone\n王,1,,0\n", "第 1 列：門組無效"},
      {"name,policy_mode,policy_group,policy_zone\n王,1,4,0\n", "第 1 列：門組 4 不存在；請先到「門禁 → 通行權限」建立"},
      {"name,職稱\n王,經理\n", "第 1 列：職稱「經理」不存在；請先到「人員 → 部門與職務」建立"},
      {"name,emp_id\n王,DUP\n", "第 1 列：工號 DUP 對應到 2 位人員，無法判斷；請在檔案填用戶位置"},
      {"name,user_no,pin\n甲,1,4321\n乙,2,4321\n", "第 2 列：密碼和第 1 列相同；開門密碼不能重複"},
      {"name,user_no,pin\n甲,1,1111\n", "第 1 列：密碼與 #5 王 相同；開門密碼不能重複"},
      {"name,樓層\n甲,1F；2F\n", "第 1 列：沒有「2F」這個受控樓層；請先到「門禁 → 電梯」設定"},
  };
  // Signs are refused in numbers, so "+12" fails for both user numbers and PINs. The floor case
  // uses a full-width semicolon, yet the message names just 2F: the cell is split into a comma
  // list before two_floors sees it.
  for (const auto& c : cases) {
    const auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // Only the row prefix is checked, which leaves the wording of the card error free to change.
  const auto card = parse("name,card\n王,99999:1\n");
  ASSERT_FALSE(card);
  EXPECT_TRUE(card.error().message.starts_with("第 1 列：")) << card.error().message;
}

TEST_F(ImportRows, CellsBecomeFields) {
  // The headers mix case, padding, Chinese names and an unknown column, which is ignored. Row 1
  // fills nearly everything, row 2 has just a number, and row 3 holds values that would be refused
  // if they were looked at.
  const auto r = parse(
      "\xEF\xBB\xBF Name ,User_No,卡號,card,PIN,gender,birthday,到職日,任職狀態,人員身分,department1,樓層,phone,"
      "policy_mode,policy_group,policy_zone,policy_patrol,policy_fp_only,policy_apb,policy_expire,"
      "policy_expire_enable,職稱,unknown\n"
      " 王小明 ,12,39700:12479,1:1,00012,女,1990/2/3,45292,待離職,會員,abc,1F、 B1,,"
      "2,3,7,0,1,,2031-12-31,1,engineer,x\n"
      ",13\n"
      "李,,,,,男,生日在春天,2024-01-02 08:00,,,,,,,abc,99,,,,,,,\n");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.line, 1u);
  EXPECT_EQ(a.user_no, 12u);
  EXPECT_EQ(a.name, "王小明");
  EXPECT_EQ(a.card_tag, (39700u << 16) | 12479u);  // the leftmost card column
  EXPECT_EQ(a.card_display, "39700:12479");
  // Leading zeros are dropped, so "00012" and "12" are the same PIN.
  EXPECT_EQ(a.pin, 12);
  EXPECT_EQ(a.gender, 1);
  EXPECT_EQ(a.birthday, "1990-02-03");
  // The cell holds 45292, a spreadsheet day number.
  EXPECT_EQ(a.employment_start, "2024-01-01");
  EXPECT_EQ(a.employment_status, "leave_pending");
  EXPECT_EQ(a.person_kind, "member");
  // Text that is not a number leaves the code unset, whereas a number out of range such as 256
  // refuses the file.
  EXPECT_EQ(a.department1, std::nullopt);
  EXPECT_EQ(a.lift_floors, "1F,B1");
  // The position keeps the spelling of the cell and not that of the stored "Engineer".
  EXPECT_EQ(a.position, "engineer");
  // Records columns that are present but empty. The blank policy_apb is not listed, and absent
  // columns are not either.
  EXPECT_EQ(a.blank_fields, (std::set<std::string>{"phone"}));
  ASSERT_TRUE(a.policy);
  ImportPolicy want;
  want.mode = 2;
  want.group = 3;
  want.zone = 7;
  want.patrol = false;
  want.fp_only = true;
  want.expiry = ImportPolicy::Expiry::date;
  // The year is held as an offset from 2000, so 2031 becomes 31.
  want.expire_y = 31;
  want.expire_m = 12;
  want.expire_d = 31;
  want.expire_enabled = true;
  EXPECT_EQ(*a.policy, want);

  EXPECT_TRUE((*r)[1].delete_only);
  EXPECT_EQ((*r)[1].user_no, 13u);
  EXPECT_EQ((*r)[1].line, 2u);

  const auto& b = (*r)[2];
  // An unreadable birthday is kept as typed, unlike the employment dates, which refuse the file.
  EXPECT_EQ(b.birthday, "生日在春天");
  EXPECT_EQ(b.employment_start, "2024-01-02");
  EXPECT_FALSE(b.policy);  // no mode: the invalid group and zone are not looked at
  EXPECT_EQ(b.user_no, std::nullopt);
}

TEST_F(ImportRows, NumbersFromStoredPersons) {
  // The employee number finds person 5 for the first two rows. "NEW" matches nobody, so the third
  // row is found by its card. Card 1:1 is unknown, which leaves the last row without a number.
  const auto r = parse("name,emp_id,card\n甲,E5,\n乙,E5,\n丙,NEW,39700:12479\n丁,,1:1\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0].user_no, 5u);
  EXPECT_EQ((*r)[1].user_no, 5u);  // the duplicate is the preview's to report
  EXPECT_EQ((*r)[2].user_no, 5u);  // 2601791679 is 39700:12479
  EXPECT_EQ((*r)[3].user_no, std::nullopt);
  // PIN 0 is never a duplicate; a person's own PIN is not someone else's.
  EXPECT_TRUE(parse("name,user_no,pin\n甲,1,0\n乙,2,0\n王,5,1111\n"));
}

TEST(ImportHeader, AccessColumnsAreFoundInTheParsedHeader) {
  struct Case {
    const char* text;
    bool needs;
  } cases[] = {
      {"name,user_no\n王,1\n", false},
      {"name,\"Policy_Mode \"\n王,1\n", true},
      // The quoted first cell spans a line break: the second physical line is still the header.
      {"\"na\nme\",policy_group,policy_zone\n王,1,2\n", true},
      {"name,policy_modes\n王,1\n", false},
  };
  // Names are compared whole after trimming and ignoring case, so "Policy_Mode " counts and
  // "policy_modes" does not.
  for (const auto& c : cases) {
    const auto got = import_header_needs_access(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.needs) << c.text;
  }
}

TEST(ImportDates, Rule) {
  struct Case {
    const char* cell;
    std::optional<std::string> date;
  } cases[] = {{"45292", "2024-01-01"}, {"45292.75", "2024-01-01"}, {"9999", std::nullopt},
               {"80000", std::nullopt}, {"1990/2/3", "1990-02-03"},  {"2024-02-30", std::nullopt},
               {"2024-01-02 08:00", "2024-01-02"}, {"2024-01", std::nullopt}, {"2024-1-2-3", std::nullopt},
               {"", std::nullopt}};
  // A day number may have a fraction for the time, which is dropped. 9999 and 80000 fall outside
  // the accepted range. Real calendar days are required, so February 30 gives nothing.
  for (const auto& c : cases) EXPECT_EQ(import_date(c.cell), c.date) << c.cell;
  EXPECT_EQ(fill_mode_from("keep"), FillMode::none);
  EXPECT_EQ(fill_mode_from("empty"), FillMode::empty);
  EXPECT_EQ(fill_mode_from("clear"), FillMode::clear);
}

TEST_F(ImportRows, FillingOnlyEmptyFieldsKeepsStoredValues) {
  // Gives person 5 a phone, so that the row below offers both filled fields (name, phone) and
  // empty ones (alias, address).
  ASSERT_TRUE(conn_->execute("INSERT INTO legacy_user_profiles(user_no,phone) VALUES(5,'0911')"));
  const auto r = resolve_import_rows(*conn_, "name,user_no,alias,phone,address,pin\n新名,5,小王,0922,台北,\n",
                                     FillMode::empty, two_floors);
  ASSERT_TRUE(r) << r.error().message;
  const auto& row = r->at(0);
  // The name is replaced by the stored one, while the phone is removed from the row so that the
  // import leaves 0911 alone.
  EXPECT_EQ(row.name, "王");
  EXPECT_EQ(row.alias, "小王");
  EXPECT_EQ(row.phone, std::nullopt);
  EXPECT_EQ(row.address, "台北");
  // Clear mode lets the file win over stored values: the same person now gets the new name and
  // phone.
  const auto kept = resolve_import_rows(*conn_, "name,user_no,phone\n新名,5,0922\n", FillMode::clear, two_floors);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at(0).name, "新名");
  EXPECT_EQ(kept->at(0).phone, "0922");
}

}  // namespace
}  // namespace veko::people_import
