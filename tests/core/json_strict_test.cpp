// Strict JSON reading and the id-list rule.
#include "core/json_strict.h"

#include <gtest/gtest.h>

namespace veko {
namespace {

TEST(JsonStrict, RepeatedKeysAnywhereAreRefused) {
  struct Case {
    std::string text, error;  // empty error: accepted
  } cases[] = {
      {R"({"a":1,"b":{"c":2}})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"([{"x":[{"k":1,"k":1}]}])", "duplicate field `k`"},
      {R"({"a":{"k":1},"b":{"k":1}})", ""},
      {R"({"a":1} {"b":2})", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.text << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_TRUE(v.error().message.starts_with(c.error)) << c.text << ": " << v.error().message;
    }
  }
  auto ordered = parse_json_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump_compact(*ordered), R"({"z":1,"a":2,"m":3})");
}

TEST(JsonStrict, IdListText) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"[3,1,3,-2,0]", {1, 3}},
      {"[5,\"6\",2]", {}},
      {"[5,7.5]", {}},
      {"not json", {}},
      {"{\"a\":1}", {}},
      {"7", {}},
      {"[9223372036854775807,1]", {1, 9223372036854775807}},
      {"[18446744073709551615]", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id_list_text(c.text), c.ids) << c.text;
  // A sent value drops the elements it cannot use instead.
  EXPECT_EQ(read_id_list(OrderedJson::parse(R"([5,"6",7.5,null,2,-1])")), (std::vector<std::int64_t>{2, 5}));
}

}  // namespace
}  // namespace veko
