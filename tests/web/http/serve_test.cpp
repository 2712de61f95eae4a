// The built program's `serve`: start line, port choice, runtime.json.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "db/open.h"
#include "db/settings.h"
#include "support/http/background.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web/http/stream.h"

namespace veko {
namespace {

// A missing file reads as an empty string, so it shows up as a failed comparison in the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The result is nullopt for a missing row, but also when the database cannot be opened or read, so
// a check for nullopt does not tell these apart.
std::optional<std::string> setting(const std::string& db, std::string_view key) {
  auto conn = db::open_database(db);
  if (!conn) return std::nullopt;
  auto v = db::read_setting(*conn, key);
  return v ? *v : std::nullopt;
}

void store_setting(const std::string& db, std::string_view key, std::string_view value) {
  auto conn = db::open_database(db);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(db::write_setting(*conn, key, value).has_value());
}

std::uint16_t port_of_start_line(const std::string& line) {
  const std::string prefix = "Web 介面啟動: http://127.0.0.1:";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  // The number is followed by a line break, at which stoi stops.
  return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(Serve, GivenAddressIsBoundAndPublished) {
  test::TempDir dir;
  const std::string db = dir.file("veko.sqlite");
  const auto port = test::free_loopback_port();
  test::BackgroundProcess server({VEKO_BINARY, "serve", db, fmt::format("127.0.0.1:{}", port)});
  // Reading this line first is what orders the test: it waits until the server has announced its
  // port, and only then looks at runtime.json. The doubled braces in the expected text below are
  // fmt's way of writing single ones.
  EXPECT_EQ(server.read_line(), fmt::format("Web 介面啟動: http://127.0.0.1:{}\n", port));
  EXPECT_EQ(read_file(dir.file("runtime.json")),
            fmt::format(R"({{"pid":{},"port":{},"url":"http://127.0.0.1:{}/","version":"0.2.271"}})", server.pid(),
                        port, port));
  EXPECT_EQ(test::exchange(port, test::simple_request("GET", "/api/health", port)).status, "200 OK");
  // A given address fixes the port for this run only: nothing is stored.
  EXPECT_EQ(setting(db, "local_http_port"), std::nullopt);
  // The temporary name must be gone once runtime.json is in place.
  EXPECT_FALSE(std::filesystem::exists(dir.file("runtime.json.tmp")));
}

TEST(Serve, StoredPortIsUsedWithoutNotice) {
  test::TempDir dir;
  const std::string db = dir.file("veko.sqlite");
  const auto port = test::free_loopback_port();
  store_setting(db, "local_http_port", std::to_string(port));
  test::BackgroundProcess server({VEKO_BINARY, "serve", db});
  EXPECT_EQ(port_of_start_line(server.read_line()), port);
  // A notice belongs to a change of port; here the stored port was free, so none may appear.
  EXPECT_EQ(setting(db, "local_http_port_notice"), std::nullopt);
}

TEST(Serve, BusyStoredPortMovesWithNotice) {
  test::TempDir dir;
  const std::string db = dir.file("veko.sqlite");
  // Held for the whole test, so the stored port stays occupied while the server starts.
  auto taken = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(taken.has_value());
  const auto busy = taken->address().port();
  store_setting(db, "local_http_port", std::to_string(busy));
  test::BackgroundProcess server({VEKO_BINARY, "serve", db});
  const auto chosen = port_of_start_line(server.read_line());
  EXPECT_NE(chosen, busy);
  // Which port is free depends on the machine, so both outcomes are accepted. A port from 7010 to
  // 7060 replaces the stored one.
  if (chosen >= 7010 && chosen <= 7060) {
    EXPECT_EQ(setting(db, "local_http_port"), std::to_string(chosen));
    EXPECT_EQ(setting(db, "local_http_port_notice"),
              fmt::format("原本的連接埠 {} 被其他程式佔用，啟動時已改用 {}。", busy, chosen));
  } else {  // every port of the range is taken on this machine: a system port, not stored
    // The busy port stays stored in this case, yet the notice must still name the port really in
    // use.
    EXPECT_EQ(setting(db, "local_http_port"), std::to_string(busy));
    EXPECT_NE(setting(db, "local_http_port_notice").value_or("").find(std::to_string(chosen)), std::string::npos);
  }
  const auto runtime = read_file(dir.file("runtime.json"));
  // The comma in the search text ends the number, so a longer port that merely begins with the
  // same digits does not match.
  EXPECT_NE(runtime.find(fmt::format("\"port\":{},", chosen)), std::string::npos) << runtime;
}

TEST(Serve, StartUpRefusals) {
  test::TempDir dir;
  const std::string db = dir.file("veko.sqlite");
  // Station 0 lies outside 1 to 254. The argument is well formed, so it is listed first, with port
  // 1621 filled in, and refused afterwards with status 1.
  auto bad_node = test::run_veko({"serve", db, "127.0.0.5@0"});
  EXPECT_EQ(bad_node.status, 1);
  EXPECT_EQ(bad_node.out, "背景輪詢控制器: [(\"127.0.0.5:1621\", 0)]\n");
  EXPECT_EQ(bad_node.err, "錯誤: 啟動參數站號須為 1~254\n");

  auto taken = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(taken.has_value());
  // The address is held by the listener above, so the start fails on binding. The text after "x"
  // could not be a station number, and the empty output shows that no device was listed.
  auto busy_address = test::run_veko({"serve", db, taken->address().text(), "127.0.0.5@x"});
  EXPECT_EQ(busy_address.status, 1);
  EXPECT_EQ(busy_address.out, "");  // the malformed device argument was skipped silently
  // The rest of the message is left unchecked; the prefix is enough to show that the refusal was
  // reported on the error stream.
  EXPECT_TRUE(busy_address.err.starts_with("錯誤: ")) << busy_address.err;
}

}  // namespace
}  // namespace veko
