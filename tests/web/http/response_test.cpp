// Answer writers and JSON helpers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <zlib.h>

#include <map>

#include "support/http/client.h"
#include "web/http/response.h"
#include "web/http/stream.h"
#include "web/http/text.h"

namespace veko {
namespace {

using namespace web;

// Writes through a real stream (one end of a socket pair) and returns the bytes.
template <class F>
test::RawResponse written(F&& write) {
  // The write is finished before the first read, all on one thread, so an answer passed through
  // here has to fit into the socket buffer.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    // The stream owns this end and closes it when the block ends. Without that close, read_all
    // below would wait for an end that never comes.
    TcpStream out{Fd(sv[0])};
    EXPECT_TRUE(write(out).has_value());
  }
  Fd in(sv[1]);
  return test::parse_raw_response(test::read_all(in.get()));
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is the largest window and the added 16 makes zlib expect a gzip header and trailer instead
  // of its own format.
  inflateInit2(&zs, 15 + 16);
  // One MiB is the most this helper can unpack, because inflate is called once with a fixed
  // buffer.
  std::string out(1 << 20, '\0');
  // The cast is needed because next_in is not const here; inflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_FINISH);
  // Cuts the buffer down to the bytes really produced, so that it can be compared with the
  // original body.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Response, FixedHeaderBlockInOrder) {
  auto r = written([](Stream& s) { return write_response(s, "200 OK", "application/json", "{}", "X-A: 1\n"); });
  std::vector<std::string> names;
  for (auto& h : r.headers) names.push_back(h.first);
  // The whole list is compared, so a new, missing or moved header fails the test. The caller's own
  // line comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length", "Connection", "Cache-Control",
                                             "X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy",
                                             "X-Veko-Version", "Content-Security-Policy", "X-A"}));
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The version is spelled out, so a new version number needs a change here as well.
  EXPECT_EQ(r.header("X-Veko-Version"), "0.2.271");
  EXPECT_EQ(r.body, "{}");
}

TEST(Response, ExtraHeaderLinesAreCleaned) {
  struct Case {
    std::string extra;
    std::string expected;
  } cases[] = {
      {"A: 1\nB: 2\n", "A: 1\r\nB: 2\r\n"},
      {"A: 1\r\nB: 2\r\n\r\n\n", "A: 1\r\nB: 2\r\n"},
      {"A: 1\r\nBell: \x07\r\nC: x\ry\r\nD: 4", "A: 1\r\nD: 4\r\n"},
  };
  // Line ends become CRLF, blank lines vanish and a last line without an end gets one. A line with
  // a control character or a lone carriage return inside is dropped whole, as Bell and C are,
  // while D survives.
  for (const auto& c : cases) EXPECT_EQ(clean_extra_headers(c.extra), c.expected) << c.extra;
}

TEST(Response, OwnPolicyLineSuppressesTheDefault) {
  auto r = written([](Stream& s) {
    return write_response(s, "200 OK", "text/plain", "x", "content-SECURITY-policy: default-src 'none'\r\n");
  });
  // The header name is matched without regard to case, so the oddly written line replaces the
  // default policy instead of joining it.
  EXPECT_EQ(r.header_count("Content-Security-Policy"), 1);
  EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'none'");
}

TEST(Response, HtmlGetsHashesOfItsInlineScripts) {
  const std::string page = "<script>a()\r\n</script><script src=\"/x.js\"></script><script type=t>a()\n</script>";
  // Browsers turn CRLF into LF before they hash an inline script, so the server must hash the same
  // form or the script would be blocked.
  const std::string csp = inline_script_hashes(page);
  // Both inline scripts differ only in their line end, so their hashes are equal.
  const auto first = csp.find("'sha256-");
  const auto second = csp.find("'sha256-", first + 1);
  ASSERT_NE(second, std::string::npos);
  // Exactly two hashes: the script with a src gets none, and equal hashes are not merged.
  EXPECT_EQ(csp.find("'sha256-", second + 1), std::string::npos);
  // 53 characters cover one entry: 8 for the opening quote and "sha256-", 44 for the Base64 of 32
  // bytes, and 1 for the closing quote.
  EXPECT_EQ(csp.substr(first, 53), csp.substr(second, 53));
  EXPECT_TRUE(csp.starts_with("Content-Security-Policy: default-src 'self'; script-src 'self' 'sha256-"));
}

TEST(Response, GzipOnlyForLargeTextThatShrinks) {
  struct Case {
    std::string content_type;
    std::size_t size;
    bool gzip_allowed;
    bool compressed;
  } cases[] = {
      {"application/json", 1023, true, false},  {"application/json", 1024, true, true},
      {"application/json", 1024, false, false}, {"text/html; charset=utf-8", 4000, true, true},
      {"application/javascript", 2000, true, true}, {"image/png", 4000, true, false},
  };
  // Size, type and the caller's permission must all agree: 1023 bytes stay plain, 1024 are packed,
  // and a PNG type is left alone at 4000.
  for (const auto& c : cases) {
    const std::string body(c.size, 'a');
    auto r = written([&](Stream& s) {
      return write_asset_response(s, "200 OK", c.content_type, body, "", c.gzip_allowed);
    });
    EXPECT_EQ(r.header("Content-Encoding") == "gzip", c.compressed) << c.content_type << " " << c.size;
    // The length must describe the bytes sent, which after packing is the smaller size.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(c.compressed ? gunzip(r.body) : r.body, body) << c.content_type << " " << c.size;
    if (c.compressed) {
      // Tells caches to keep the packed and plain forms apart.
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    }
  }
}

TEST(Response, AcceptsGzip) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},     {"gzip;q=0, br", false}, {"gzip;q=0.001", true}, {"GZIP", true},
      {"gzip; q=0.0000", true}, {"x-gzip, *", false},    {"br, gzip", true},     {"gzip;q=0.000, gzip", true},
  };
  for (const auto& c : cases) {
    Headers h;
    // A nullopt case leaves the header out altogether. The key is written in lower case, the form
    // in which the lookup expects it.
    if (c.value) h["accept-encoding"] = *c.value;
    // Neither "x-gzip" nor "*" counts as gzip. A refused entry does not end the search:
    // "gzip;q=0.000, gzip" is accepted through its second entry.
    EXPECT_EQ(accepts_gzip(h), c.accepted) << c.value.value_or("(none)");
  }
}

TEST(Json, MessagesAndErrorCodes) {
  struct Case {
    std::string got;
    std::string expected;
  } cases[] = {
      {json_message(false, "a\"b\nc"), R"({"ok":false,"msg":"a'b c"})"},
      {json_message(true, "tab\there"), R"({"ok":true,"msg":"tab\there"})"},
      {json_error("錯誤：帳號或密碼錯誤，嘗試次數過多"),
       R"({"ok":false,"code":"AUTH_INVALID_CREDENTIALS","msg":"錯誤：帳號或密碼錯誤，嘗試次數過多"})"},
      {json_error("沒有對應的代碼"), R"({"ok":false,"msg":"沒有對應的代碼"})"},
      {json_escape("q\"b\\\n\x7f中"), "q\\\"b\\\\\\u000a\x7f中"},
  };
  // json_message softens the text first, turning double quotes into single ones and line breaks
  // into blanks, whereas json_escape keeps every character and escapes it. json_error adds a code
  // for a text it knows and leaves the member out otherwise.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Text, QueryAndPercentDecoding) {
  const auto q = parse_query("a=1&b&c=%E4%B8%AD+x&a=2&=e&f=");
  // A repeated key keeps its last value, so a is "2". The bare b is dropped for want of an equals
  // sign, while an empty name or an empty value is kept.
  EXPECT_EQ(q, (QueryMap{{"a", "2"}, {"c", "中 x"}, {"", "e"}, {"f", ""}}));
  struct Case {
    std::string in, out;
  } cases[] = {{"100%", "100%"}, {"a%4", "a%4"}, {"%zz!", "%!"}, {"%41%42", "AB"}, {"%ff", "\xEF\xBF\xBD"}};
  // An escape cut off by the end of the text stays as it is, and a decoded byte that is not valid
  // UTF-8 becomes the replacement character.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Text, RequestParamPrefersJsonTextMembers) {
  struct Case {
    std::string body, name, value;
  } cases[] = {
      {R"({"key":"v"})", "key", "v"},
      {R"({"key":5})", "key", ""},
      {"key=form+v", "key", "form v"},
      {"", "key", ""},
  };
  // A JSON member that is not text, like the number 5, yields an empty value. A body that is not
  // JSON is read as a form, where plus means a blank.
  for (const auto& c : cases) EXPECT_EQ(request_param(c.body, c.name), c.value) << c.body;
}

TEST(Text, SafeReturnPathAndEntityTags) {
  struct Case {
    std::string query, path;
  } cases[] = {
      {"return=%2F%2Fevil.com", "/"}, {"return=%2Fa%5Cb", "/"},     {"return=people", "/"},
      {"", "/"},                     {"return=%2Fself%3Fx%3D1", "/self?x=1"},
  };
  // A path that starts with two slashes could lead to another site, so it becomes "/", as does one
  // with a backslash or without a leading slash. An accepted path keeps its query.
  for (const auto& c : cases) EXPECT_EQ(safe_return_path(c.query), c.path) << c.query;
  // The weak mark W/ is ignored in the comparison, even with a blank after it.
  EXPECT_TRUE(if_none_match_hits("\"a\", W/ \"b\"", "\"b\""));
  EXPECT_TRUE(if_none_match_hits("*", "\"b\""));
  EXPECT_FALSE(if_none_match_hits("\"a\", \"c\"", "\"b\""));
}

}  // namespace
}  // namespace veko
