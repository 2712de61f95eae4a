/*
 * Feeds short literal texts to parse_csv_text and compares whole row vectors or exact error texts.
 * Blank rows at the end are dropped while blank rows in the middle survive as one empty cell, so
 * later rows keep their position. "\r\n" ends one row but "\n\r" ends two. A leading byte order
 * mark goes; one inside a later cell stays.
 */
#include "people_import/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veko::people_import {
namespace {

using Rows = std::vector<CsvRow>;

TEST(CsvReader, RowsAndCells) {
  struct Case {
    std::string text;
    Rows rows;
  } cases[] = {
      {"", {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", {}},
      {"\n\r\n,\n \xE3\x80\x80,\t\n", {}},
      {"a,b", {{"a", "b"}}},
      {"a,b\n", {{"a", "b"}}},
      {"a,b\r\n", {{"a", "b"}}},
      {"a,b\rc", {{"a", "b"}, {"c"}}},
      {"a\n\rb", {{"a"}, {""}, {"b"}}},
      {"a,", {{"a", ""}}},
      {"a\n\nb", {{"a"}, {""}, {"b"}}},
      {"\"x\"\"y\"", {{"x\"y"}}},
      {"\"l1\r\nl2\",z\n", {{"l1\r\nl2", "z"}}},
      {"ab\"c", {{"ab\"c"}}},
      {" a ,\"\"", {{" a ", ""}}},
      {"\xEF\xBB\xBFname,\xEF\xBB\xBFx", {{"name", "\xEF\xBB\xBFx"}}},
      {"\"a,b\",c\n\n", {{"a,b", "c"}}},
      {"王,小明\n", {{"王", "小明"}}},
  };
  for (const auto& c : cases) {
    const auto got = parse_csv_text(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.rows) << c.text;
  }
}

TEST(CsvReader, UnbalancedQuoteRefusedEvenAfterValidRows) {
  for (const std::string text : {"a,b\n\"", "a,b\nc,\"never closed\n", "\"x\"\"", "ok\n\"a\"\"b\n"}) {
    const auto got = parse_csv_text(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, "CSV 引號未成對，請修正檔案後再匯入") << text;
  }
}

// The limit counts people, so the header adds one: 50,000 "p" rows give 50,001 rows. Blank rows
// are removed before counting, otherwise the six blank lines at the end would push this file over.
TEST(CsvReader, RowLimitCountsAfterTrailingBlankRows) {
  std::string text = "name\n";
  for (int i = 0; i < 50000; ++i) text += "p\n";
  const std::string blanks = "\n,\r\n \n";
  const auto at_limit = parse_csv_text(text + blanks + blanks);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 50001u);

  const auto over = parse_csv_text(text + "p" + blanks);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "單次最多匯入 50,000 位人員");

  // The quote check comes first.
  const auto both = parse_csv_text(text + "p\n\"");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "CSV 引號未成對，請修正檔案後再匯入");
}

TEST(CsvReader, TrimsUnicodeSpace) {
  // The literal is split before "a" because a hex escape would otherwise swallow that letter as
  // another digit.
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 \xC2\xA0" "a b\xE2\x80\x83\t"), "a b");
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
}

}  // namespace
}  // namespace veko::people_import
