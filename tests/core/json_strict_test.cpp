// Strict JSON reading and the id-list rule.
#include "core/json_strict.h"

#include <gtest/gtest.h>

namespace veko {
namespace {

// A key may appear once per object. The same key in two sibling objects is fine, while a repeat
// inside nested arrays is still found. Text after the first value is a parse error.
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
      // Only the start of the message is compared, so any detail after it may vary.
      EXPECT_TRUE(v.error().message.starts_with(c.error)) << c.text << ": " << v.error().message;
    }
  }
  auto ordered = parse_json_strict(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(ordered);
  // Keys come back in the order they were written, not sorted.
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
  // Ids come out ascending, without repeats and without zero or negative values: [3,1,3,-2,0]
  // gives 1 and 3. One element that is no 64-bit signed integer empties the whole list, as does
  // text that is no array.
  for (const auto& c : cases) EXPECT_EQ(parse_id_list_text(c.text), c.ids) << c.text;
  // A sent value drops the elements it cannot use instead.
  EXPECT_EQ(read_id_list(OrderedJson::parse(R"([5,"6",7.5,null,2,-1])")), (std::vector<std::int64_t>{2, 5}));
}

}  // namespace
}  // namespace veko

namespace veko {
namespace {

// The fast writer must give the library's own compact text, byte for byte.
TEST(JsonStrict, AppendCompactWritesTheLibraryText) {
  using nlohmann::json;
  // Covers both ends of the 64-bit integers, escaped control characters and broken UTF-8: a lead
  // byte without its continuation, an encoded surrogate, a value past U+10FFFF and a cut-off
  // sequence. A key with a bad byte is included too.
  const json values[] = {
      json::parse(R"({"b":[1,-2,0,18446744073709551615,-9223372036854775808],"a":{"z":null,"y":true,"x":false}})"),
      json::object(),
      json::array(),
      json{{"quote\"back\\slash", "tab\tnew\nline\r\b\f\x01\x1f\x7f"}},
      json{{"name", "員工00001"}, {"status", "已打卡"}, {"mark", "\xF0\x9F\x98\x80"}},
      json{{"bad", "a\xC3(b\xED\xA0\x80" "c\xF4\x90\x80\x80\xE2\x82"}, {"bad\xFF key", 1}},
      json{{"units", 0.5}, {"zero", 0.0}, {"big", 1e300}, {"list", json::array({1.25, -0.0})}},
  };
  for (const json& v : values) {
    // The existing text must survive, because the writer appends to the string and does not clear
    // it.
    std::string out = "prefix";
    append_compact(out, v);
    // With the replace handler the library writes U+FFFD for invalid UTF-8, where its default
    // would throw.
    EXPECT_EQ(out, "prefix" + v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace veko
