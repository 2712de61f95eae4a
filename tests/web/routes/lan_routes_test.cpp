// The LAN HTTPS and local-port routes over the real local router.
#include <gtest/gtest.h>

#include <fstream>

#include "support/http/client.h"
#include "support/http/route_fixture.h"
#include "support/scoped_env.h"
#include "web/http/local_http.h"
#include "web/http/slots.h"

namespace veko::test {
namespace {

using nlohmann::json;

class LanRoutes : public RouteTest {
 protected:
  // As serve does once its listener is open.
  LanRoutes() { web::write_runtime_file(server_.database_path(), web::SocketAddress::ipv4("127.0.0.1", server_.port())); }

  // EXPECT is used because a fatal ASSERT cannot be used in a function that returns a value.
  // Parsing without exceptions lets a body that is not JSON come back as a discarded value, after
  // the status line above has printed it.
  json refused(std::string_view path, const std::string& form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "400 Bad Request") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  ScopedEnv env_;
};

TEST_F(LanRoutes, PortsAndClashes) {
  // Set explicitly so that the outcome does not depend on the machine running the test; the
  // headless rules are tried further down.
  env_.set("VEKO_ROVEVA_HEADLESS", "0");
  const std::uint16_t local = server_.port();
  struct Case {
    std::string form, msg;
  } cases[] = {
      {"enabled=1&port=1023", "連接埠需介於 1024～65535"},
      {"enabled=1&port=" + std::to_string(local), std::to_string(local) + " 已經是本機管理頁的連接埠，兩者不能相同"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("/api/lan/save", c.form)["msg"], c.msg) << c.form;
  // Neither refusal may leave a partial setting behind.
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'lan_https_%'"), "0");
  // 1024 is the lowest port allowed, one above the refused 1023.
  EXPECT_EQ(post("/api/lan/save", "enabled=1&port=1024")["msg"], "已開啟內網存取；幾秒內生效");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='lan_https_port'"), "1024");
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='lan_https_save'"), "enabled=true;port=1024");
  json lan = get(admin_, "/api/lan");
  EXPECT_EQ(lan["port"], 1024);
  EXPECT_EQ(lan["urls"].size(), lan["qr"].size());
  EXPECT_TRUE(lan["qr"][0].get<std::string>().starts_with("<svg")) << lan["qr"][0];

  // The clash is checked from this side too. It relies on the LAN port 1024 saved above.
  EXPECT_EQ(refused("/api/local-port/save", "port=1024")["msg"], "1024 已經是內網 HTTPS 的連接埠，兩者不能相同");
  EXPECT_EQ(refused("/api/local-port/save", "port=abc")["msg"], "請輸入 1024～65535 的連接埠");
  EXPECT_EQ(refused("/api/local-port/save", "port=1023")["msg"], "連接埠需介於 1024～65535");

  // The variable changes while the server is running, so the route has to read it for each
  // request. From here on only enabled=1 together with 8443 is accepted.
  env_.set("VEKO_ROVEVA_HEADLESS", "1");
  EXPECT_EQ(refused("/api/lan/save", "enabled=0&port=8443")["msg"],
            "這台主機沒有螢幕，內網是唯一的管理入口，無法關閉或更改 8443 連接埠");
  EXPECT_EQ(refused("/api/lan/save", "enabled=1&port=9443")["msg"],
            "這台主機沒有螢幕，內網是唯一的管理入口，無法關閉或更改 8443 連接埠");
  EXPECT_EQ(post("/api/lan/save", "enabled=1&port=8443")["ok"], true);
}

TEST_F(LanRoutes, LocalPortMovesThePage) {
  const std::uint16_t old_port = server_.port();
  // The page's own port is accepted although it is in use, by this very server. The request is
  // audited as a move from the port to itself.
  json same = post("/api/local-port/save", "port=" + std::to_string(old_port));
  EXPECT_EQ(same["port"], old_port);
  EXPECT_EQ(one("SELECT target FROM auth_audit WHERE action='local_port_save'"),
            "port=" + std::to_string(old_port) + "->" + std::to_string(old_port));

  // A port another program holds is refused and nothing is stored.
  auto held = web::Listener::bind(web::SocketAddress::ipv4("127.0.0.1", 0));
  ASSERT_TRUE(held);
  // held stays open until the test ends, so this port remains taken while the route tries it.
  const std::uint16_t taken = held->address().port();
  EXPECT_EQ(refused("/api/local-port/save", "port=" + std::to_string(taken))["msg"],
            "連接埠 " + std::to_string(taken) + " 已被其他程式使用，請換一個");
  // Still no row, which covers both the unchanged port and the refused one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM app_settings WHERE key='local_http_port'"), "0");

  const std::uint16_t fresh = free_loopback_port();
  json moved = post("/api/local-port/save", "port=" + std::to_string(fresh));
  EXPECT_EQ(moved["msg"], "管理頁已改到連接埠 " + std::to_string(fresh));
  EXPECT_EQ(moved["url"], "http://127.0.0.1:" + std::to_string(fresh) + "/");
  EXPECT_EQ(one("SELECT value FROM app_settings WHERE key='local_http_port'"), std::to_string(fresh));
  // The constructor wrote the old port to this file beside the database, so finding the new one
  // proves that the route rewrote it.
  std::ifstream runtime(std::filesystem::path(server_.database_path()).parent_path() / "runtime.json");
  const json written = json::parse(std::string(std::istreambuf_iterator<char>(runtime), {}));
  EXPECT_EQ(written["port"], fresh);
  RawResponse health = test::exchange(fresh, simple_request("GET", "/api/health", fresh));
  EXPECT_EQ(health.status, "200 OK") << "the page answers on the new port";

  // Ends the new accept loop the route started.
  web::listener_generation().fetch_add(1);
  // Connecting wakes a loop that may be waiting in accept. It has to come after the generation is
  // raised, so that the woken loop sees the new value.
  web::Fd poke = connect_loopback(fresh);
}

}  // namespace
}  // namespace veko::test
