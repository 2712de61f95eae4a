// The request reader's limits, driven through the real local router on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fmt/format.h>

#include "support/http/client.h"
#include "support/http/test_server.h"

namespace veko {
namespace {


using test::RawResponse;

// Builds lines of exactly line_size bytes with their CRLF. For 8193 the name "x-filler-0: " takes
// 12 and the CRLF 2, leaving 8179 letters. The number in the name keeps the lines from being
// refused as duplicates. line_size must be at least the name plus 2, or the unsigned subtraction
// wraps.
std::string header_lines(std::size_t count, std::size_t line_size) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = fmt::format("x-filler-{}: ", i);
    out += name + std::string(line_size - name.size() - 2, 'a') + "\r\n";
  }
  return out;
}

TEST(RequestReader, LimitsGiveTheirExactStatusAndBody) {
  test::TestServer server;
  const auto port = server.port();
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  auto line_of = [&](std::size_t total) {  // a request line of exactly `total` bytes with its CRLF
    const std::string head = "GET /";
    const std::string tail = " HTTP/1.1\r\n";
    // For a total of 8192, the head takes 5 bytes and the tail 11, so 8176 letters fill the rest.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  // One byte more than 65536, the limit for ordinary paths.
  const std::string body65537(65537, 'x');
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      {"request line of 8192 bytes", line_of(8192) + host + "\r\n", "401 Unauthorized",
       R"({"ok":false,"msg":"請先登入"})"},
      {"request line of 8193 bytes", line_of(8193) + host + "\r\n", "400 Bad Request", "Invalid request"},
      {"header line over 8192 bytes", "GET / HTTP/1.1\r\n" + header_lines(1, 8193) + "\r\n",
       "431 Request Header Fields Too Large", "Headers too large"},
      {"header lines together over 16384 bytes", "GET / HTTP/1.1\r\n" + header_lines(3, 6000) + "\r\n",
       "431 Request Header Fields Too Large", "Headers too large"},
      {"header without colon", "GET / HTTP/1.1\r\n" + host + "bogus\r\n\r\n", "400 Bad Request", "Invalid header"},
      {"Host and host", "GET / HTTP/1.1\r\n" + host + fmt::format("host: 127.0.0.1:{}\r\n\r\n", port),
       "400 Bad Request", "Duplicate header"},
      {"transfer-encoding identity", "POST /api/x HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n",
       "400 Bad Request", "Unsupported transfer encoding"},
      {"content-length ten", "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: ten\r\n\r\n",
       "413 Content Too Large", "Body too large"},
      {"65537 bytes to an ordinary path",
       "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n" + body65537, "413 Content Too Large",
       "Body too large"},
      {"65537 bytes to /api/jobs/create with a query",
       "POST /api/jobs/create?a=1 HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n" + body65537,
       "413 Content Too Large", "Body too large"},
      // Read completely, then refused by the origin rule: the body limit let it through.
      {"65537 bytes to /api/jobs/create",
       "POST /api/jobs/create HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n" + body65537, "403 Forbidden",
       R"({"ok":false,"msg":"請從本機管理頁面重新操作"})"},
      {"content-length +10", "POST /api/x HTTP/1.1\r\n" + host + "Content-Length: +10\r\n\r\n0123456789",
       "403 Forbidden", R"({"ok":false,"msg":"請從本機管理頁面重新操作"})"},
      {"2 MiB upload without a session",
       "POST /api/people/import/preview HTTP/1.1\r\n" + host + "Content-Length: 2097152\r\n\r\n", "401 Unauthorized",
       R"({"ok":false,"msg":"請先登入，並確認帳號有這項功能的權限"})"},
  };
  // A 401 or 403 with a JSON body comes from behind the reader and proves that the limits let the
  // request pass. Three header lines of 6000 bytes each stay under the line limit but add up to
  // 18000, over 16384. The 2 MiB upload sends no body at all, so its 401 must come before the body
  // is awaited.
  for (const auto& c : cases) {
    const RawResponse r = test::exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // The length counts bytes, not characters, which matters for the Chinese messages.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.name;
  }
}

TEST(RequestReader, BrokenHeadsAreAnsweredOrDropped) {
  test::TestServer server;
  struct Case {
    std::string name;
    std::string bytes;
    std::string status;  // "" = closed without an answer
  } cases[] = {
      {"request line cut off by the end of the connection", "GET /api/health", "400 Bad Request"},
      {"header line cut off", fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}", server.port()),
       "431 Request Header Fields Too Large"},
      {"invalid UTF-8 in the request line", "GET /\xff\xfe HTTP/1.1\r\n\r\n", ""},
      {"body shorter than declared", fmt::format("POST /api/x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 10\r\n\r\nabc", server.port()), ""},
  };
  for (const auto& c : cases) {
    const RawResponse r = test::exchange(server.port(), c.bytes, {.close_write = true});
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status.empty()) {
      // An empty status alone could hide stray bytes, so the raw data must be empty too.
      EXPECT_EQ(r.raw, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace veko
