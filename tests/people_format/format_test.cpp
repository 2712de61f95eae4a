/*
 * Checks the settings that say how people are laid out in a text file: the letters in the 18 order
 * cells, the separator, encoding, headers and card range. Formats start from the default with some
 * parts changed, then are validated, or stored as JSON in app_settings and loaded back through a
 * real database. Validation answers with a message, while loading gives no error and returns the
 * whole default when the stored text is unusable.
 */
#include "people_format/format.h"

#include <gtest/gtest.h>

#include "db/open.h"
#include "support/temp_dir.h"

namespace veko::people_format {
namespace {

// Spells an order as a string, one letter for each cell and a dot for an empty one. CBA.M gives C,
// B, A, empty, M and then 13 empty cells; letters past the 18th are ignored.
PeopleIoFormat with_order(std::string letters) {
  PeopleIoFormat f = default_people_io_format();
  f.order.assign(18, "");
  for (std::size_t i = 0; i < letters.size() && i < 18; ++i)
    if (letters[i] != '.') f.order[i] = std::string(1, letters[i]);
  return f;
}

TEST(PeopleIoFormat, Validation) {
  auto cells = [](std::vector<std::string> order) {
    PeopleIoFormat f = default_people_io_format();
    f.order = std::move(order);
    return f;
  };
  // C in the first cell keeps the order valid by itself, so a bad cell is the only thing wrong.
  // The index counts from 0 but the message from 1: index 4 is reported as cell 5.
  std::vector<std::string> eighteen(18, "");
  eighteen[0] = "C";
  auto bad_cell = [&](std::size_t at, std::string v) {
    auto o = eighteen;
    o[at] = std::move(v);
    return cells(o);
  };
  auto ranged = [](std::uint32_t from, std::uint32_t to) {
    PeopleIoFormat f = default_people_io_format();
    f.from = from;
    f.to = to;
    return f;
  };
  auto headed = [](std::string key, std::string value) {
    PeopleIoFormat f = default_people_io_format();
    f.headers[key] = value;
    return f;
  };
  // One such character takes three bytes in UTF-8, so 40 of them make 120 bytes and still pass:
  // the limit counts characters.
  std::string forty, forty_one;
  for (int i = 0; i < 40; ++i) forty += "欄";
  forty_one = forty + "欄";
  PeopleIoFormat pipe = default_people_io_format();
  pipe.separator = "Tab";
  PeopleIoFormat latin = default_people_io_format();
  latin.encoding = "latin1";

  struct Case {
    const char* what;
    PeopleIoFormat f;
    const char* error;  // empty: valid
  } cases[] = {
      {"default", default_people_io_format(), ""},
      {"17 cells", cells(std::vector<std::string>(17, "C")), "排列順序必須是 18 格"},
      {"19 cells", cells(std::vector<std::string>(19, "")), "排列順序必須是 18 格"},
      {"lowercase", bad_cell(4, "a"), "第 5 格的代號無效"},
      {"two letters", bad_cell(1, "AB"), "第 2 格的代號無效"},
      {"leading space", bad_cell(17, " A"), "第 18 格的代號無效"},
      {"C twice", with_order("..C.....C"), "第 9 格的 C 重複；每個欄位只能排一次"},
      {"M thrice", with_order("MCMM"), ""},
      {"no letters", cells(std::vector<std::string>(18, "")), "排列順序要包含 C（姓名），匯入時才能核對人員"},
      {"no C", with_order("ABD"), "排列順序要包含 C（姓名），匯入時才能核對人員"},
      {"separator case", pipe, "間隔符號無效"},
      {"encoding", latin, "文字檔編碼無效"},
      {"from 0", ranged(0, 10), "卡片範圍要在 1 到 65535 之間，起始不能大於結束"},
      {"to 65536", ranged(1, 65536), "卡片範圍要在 1 到 65535 之間，起始不能大於結束"},
      {"from above to", ranged(100, 50), "卡片範圍要在 1 到 65535 之間，起始不能大於結束"},
      {"one position", ranged(7, 7), ""},
      {"header Z", headed("Z", "x"), "抬頭的欄位代號無效"},
      {"header M", headed("M", "略"), ""},
      {"40 characters", headed("B", forty), ""},
      {"41 characters", headed("B", forty_one), "B 的抬頭最多 40 字"},
      {"comma", headed("C", "a,b"), "C 的抬頭不能含 Tab、逗號、分號、引號或換行"},
      {"quote", headed("C", "a\"b"), "C 的抬頭不能含 Tab、逗號、分號、引號或換行"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_people_io_format(c.f).value_or(""), c.error) << c.what;
}

TEST(PeopleIoFormat, LoadFallsBackToTheDefault) {
  test::TempDir dir;
  auto conn = db::open_database(dir.file("veko.db"));
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(load_people_io_format(*conn), default_people_io_format());

  PeopleIoFormat custom = with_order("CBA.M");
  custom.separator = "space";
  custom.encoding = "utf8";
  custom.headers = {{"B", " 卡 "}, {"A", "位置"}};
  custom.from = 10;
  custom.to = 20;
  const std::string good = people_io_format_json(custom);
  EXPECT_NE(good.find(R"("headers":{"A":"位置","B":" 卡 "})"), std::string::npos) << good;

  auto store = [&](const std::string& v) {
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO app_settings(key,value) VALUES(?1,?2)", kFormatSettingKey, v));
  };
  store(good);
  EXPECT_EQ(load_people_io_format(*conn), custom);

  // The searched text must occur in the good JSON: otherwise find() gives npos and replace()
  // throws.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Apart from the first, each text is the good JSON with one thing spoiled, such as a missing
  // part, a fraction, a repeated key or a number where text belongs. One flaw drops the entire
  // format, not just the spoiled part.
  const std::string unusable[] = {
      "not json",
      edited(R"(,"headers":{"A":"位置","B":" 卡 "})", ""),
      edited(R"("separator":"space")", R"("separator":"pipe")"),
      edited(R"("to":20)", R"("to":70000)"),
      edited(R"("to":20)", R"("to":20.5)"),
      edited(R"("from":10)", R"("from":10,"from":11)"),
      edited(R"("位置")", "7"),
      edited(R"(["C")", "[3"),
  };
  for (const auto& text : unusable) {
    store(text);
    EXPECT_EQ(load_people_io_format(*conn), default_people_io_format()) << text;
  }
}

TEST(PeopleIoFormat, LettersAndHeaders) {
  const auto f = default_people_io_format();
  const auto full = column_letters(f.order);
  EXPECT_EQ(std::string(full.begin(), full.end()), "ABCDEFGHIJKLMWOPQR");
  // The data letters leave out M, so the 18 column letters become 17.
  const auto data = data_column_letters(f.order);
  EXPECT_EQ(std::string(data.begin(), data.end()), "ABCDEFGHIJKLWOPQR");
  EXPECT_EQ(separator_char("Tab"), '\t');
  EXPECT_EQ(separator_char("comma"), ',');
  EXPECT_EQ(separator_char("space"), ' ');
  EXPECT_EQ(column_spec('a'), nullptr);
  ASSERT_NE(column_spec('P'), nullptr);
  EXPECT_EQ(column_spec('P')->header_width, 44u);

  // A header of spaces alone counts as unset and gives the default, while spaces around other text
  // are kept. M, which has no default, and the unknown X give an empty string.
  const std::map<std::string, std::string> headers{{"A", "   "}, {"C", " 姓 名 "}};
  EXPECT_EQ(header_for_column(headers, 'A'), "Addres");
  EXPECT_EQ(header_for_column(headers, 'C'), " 姓 名 ");
  EXPECT_EQ(header_for_column(headers, 'M'), "");
  EXPECT_EQ(header_for_column(headers, 'X'), "");

  for (const char* written : {"_<Card #>_", "  card #  ", "Card #", "_<_< CARD # >_>_"})
    EXPECT_EQ(normalise_header_cell(written), "card #") << written;
  // Full-width letters are lowered but stay full-width; they are not turned into ASCII.
  EXPECT_EQ(normalise_header_cell("ＭＯＤＥ"), "ｍｏｄｅ");
}

}  // namespace
}  // namespace veko::people_format
