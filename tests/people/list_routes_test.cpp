// The read-only person lists through the real local router, with the write state
// of each person on a controller simulated on 127.0.0.2.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/open.h"
#include "support/http/accounts.h"
#include "support/http/test_server.h"
#include "support/simulator/controller_sim.h"
#include "people/people_db.h"

namespace veko {
namespace {

using nlohmann::json;

// Holds an environment variable for as long as the object lives. The environment belongs to the
// whole process, so the destructor clears it again before later tests, whatever value it had
// before.
struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

// Sets up #1 and #2 with card, PIN and group through the save route, and #3 by SQL with no card or
// group, so the lists also have a person without settings to show.
class ListRoutes : public ::testing::Test {
 protected:
  // Comes first, so the variable is set before the server starts and cleared after the server has
  // gone.
  LoopbackDevices loopback_;
  test::TestServer server_;
  test::SignedClient admin_ = test::setup_first_admin(server_);

  void SetUp() override {
    exec("INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all')");
    // The PINs sent are 0981 and 0982; the user list gives the first back as the number 981,
    // without its leading zero.
    for (int n : {1, 2}) {
      json r = admin_post(
          "/api/user/save",
          fmt::format("user_no={}&name=人{}&card=1:0000{}&roveva_mode=1&zone=0&group_id=7&"
                      "pin_action=set&pin=098{}",
                      n, n, n, n));
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    exec(
        "INSERT INTO users(user_no,name,pin) VALUES(3,'無設定',0);"
        "INSERT INTO person_identity(user_no) VALUES(3)");
  }
  db::Connection db() { return test::open_server_db(server_.database_path()); }
  void exec(const std::string& sql) { test::exec_server_sql(server_.database_path(), sql); }
  json admin_post(std::string_view path, std::string_view form) {
    auto r = admin_.post(path, form);
    EXPECT_EQ(r.status, "200 OK") << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json get(const test::SignedClient& c, std::string_view target) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, "200 OK") << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(ListRoutes, PinsShowOnlyWithThePeoplePermission) {
  auto door = test::sign_in_account(server_, "door", {"roveva"});
  json rows = get(door, "/api/users");
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  // The door account learns that a PIN exists but not its value. #3 has PIN 0, which counts as
  // none.
  EXPECT_TRUE(rows[0]["pin"].is_null());
  EXPECT_EQ(rows[0]["has_pin"], true);
  EXPECT_EQ(rows[2]["has_pin"], false);
  EXPECT_TRUE(rows[2]["roveva_mode"].is_null());
  EXPECT_EQ(rows[2]["patrol"], 0);
  EXPECT_EQ(get(admin_, "/api/users")[0]["pin"], 981);

  json page = get(admin_, "/api/users/page?page=abc");
  // A page that isn't a number falls back to page 1.
  EXPECT_EQ(page.value("page", 0), 1);
  EXPECT_EQ(page.value("total", 0), 3);
  EXPECT_EQ(get(admin_, "/api/users/summary").value("total", 0), 3);
  EXPECT_EQ(get(admin_, "/api/user/employment-history?user_no=x"),
            json::parse(R"({"ok":false,"history":[]})"));
}

TEST_F(ListRoutes, UnsyncedFollowsTheNewestVerifiedUpload) {
  sim::ControllerSim e{sim::Series::E, 1, "127.0.0.2"};
  ASSERT_TRUE(e.start());
  // address() is host:port, while the save form takes the two apart.
  const std::string host = e.address().substr(0, e.address().find(':'));
  const std::string port = e.address().substr(e.address().find(':') + 1);
  ASSERT_EQ(admin_post("/api/device/save",
                       fmt::format("host={}&port={}&node=1&name=門&model=E", host, port))
                .value("ok", false),
            true);
  // Puts the controller into group 7, so that #1 and #2 have somewhere to be sent. The key is
  // selected because the save route made it.
  exec(
      "INSERT INTO roveva_group_devices(group_id,device_key) SELECT 7,device_key FROM "
      "configured_devices");
  json before = get(admin_, "/api/users/selection?roveva=unsynced");
  EXPECT_EQ(before["user_nos"], json::parse("[1,2]")) << "#3 has no card: no record to send";

  // The upload takes the token that the preview of the same person returned.
  json p = admin_post("/api/user/preview", "user_no=2");
  json up =
      admin_post("/api/user/upload", "user_no=2&preview_token=" + p.value("preview_token", ""));
  ASSERT_EQ(up.value("ok", false), true) << up.dump();
  // The upload takes #2 off the list, and #1, still waiting, comes first under the reminder sort.
  EXPECT_EQ(get(admin_, "/api/users/selection?roveva=unsynced")["user_nos"], json::parse("[1]"));
  json reminders = get(admin_, "/api/users/page?sort=reminder");
  EXPECT_EQ(reminders["users"][0].value("user_no", 0), 1) << reminders.dump();
  EXPECT_EQ(reminders["users"][0].value("reminder", 0), 2);

  // A change after the upload makes the person pending again.
  admin_post("/api/user/save",
             "user_no=2&name=人2&card=1:00002&roveva_mode=1&zone=3&group_id=7&pin_action=preserve");
  // The zone went from 0 to 3 and the rest was sent unchanged, so one changed setting is enough to
  // end the synced state.
  EXPECT_EQ(get(admin_, "/api/users/selection?roveva=unsynced")["user_nos"], json::parse("[1,2]"));
}

}  // namespace
}  // namespace veko
