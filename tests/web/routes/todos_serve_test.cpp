// The to-do list of a running `serve` over controllers simulated on loopback: a
// stopped controller, a controller whose clock runs 130 s ahead, a person not yet
// written, and the companion's count of the same list.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/open.h"
#include "support/http/accounts.h"
#include "support/http/background.h"
#include "support/http/client.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko::web {
namespace {

using nlohmann::json;

// Runs the real server binary as a child process against one simulated controller and one address
// where nothing listens, and follows the to-do list as its background work finds problems. The
// test asks for the list again and again until an expected entry appears or goes, since the time
// of each change is not fixed. Entries are found by a key made of the kind and the device key. The
// tray status is compared with the same list at several points.
struct LoopbackDevices {
  LoopbackDevices() { ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1); }
  ~LoopbackDevices() { ::unsetenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES"); }
};

// An unreadable answer or one without to-dos becomes an empty list, so a waiting caller simply
// asks again.
json todos_of(const test::SignedClient& admin) {
  json o = json::parse(admin.get("/api/overview?compact=1").body, nullptr, false);
  return o.is_object() && o.contains("todos") ? o["todos"] : json::array();
}

// The pointer leads into the list passed in, so it is good only until that list is assigned again
// or destroyed.
const json* find(const json& todos, const std::string& key) {
  for (const auto& t : todos)
    if (t.value("key", "") == key) return &t;
  return nullptr;
}

// Asks again until `done` holds for the list or the collector had 30 s.
template <class F>
json wait_for(const test::SignedClient& admin, F&& done) {
  // Returns the last list even when time has run out, so callers must check the condition again.
  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  json todos = todos_of(admin);
  while (!done(todos) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    todos = todos_of(admin);
  }
  return todos;
}

// Sends a bare request instead of using the signed-in client. -1 marks an answer without a count,
// which can never equal the size of a list.
std::int64_t tray_todos(std::uint16_t port) {
  auto r = test::exchange(port, test::simple_request("GET", "/api/tray/status", port));
  json v = json::parse(r.body, nullptr, false);
  return v.is_object() ? v["counts"].value("todos", -1) : -1;
}

TEST(TodoServe, ControllersAndAnUnwrittenPersonBecomeToDos) {
  // Declared before the server so that the child process inherits the variable, and removed only
  // after the server object is gone.
  LoopbackDevices loopback;
  test::TempDir dir;
  const std::string db_path = dir.file("veko.sqlite");
  sim::ControllerSim skewed(sim::Series::E, 1, "127.0.0.6");
  // 130 s is a little over two minutes, which should give the text "約 2 分鐘" and the signature
  // 1to5m.
  skewed.set_clock_offset(std::chrono::seconds(130));
  ASSERT_TRUE(skewed.start());
  const std::string ahead = skewed.address() + "@1";
  // Takes a port that was free and starts nothing on it, so connecting to this controller fails.
  const std::string stopped = fmt::format("127.0.0.7:{}@1", test::free_loopback_port());
  {
    // The block closes this connection before the server opens the same file. Group 7 holds both
    // controllers, so the person saved into it later is due on both.
    auto c = db::open_database(db_path).value();
    ASSERT_TRUE(c.exec_script(fmt::format(
        "INSERT INTO configured_devices(device_key,address,node,name) VALUES('{}','{}',1,'前門'),('{}','{}',1,'後門');"
        "INSERT INTO roveva_groups(id,name,builtin) VALUES(7,'全部門','all');"
        "INSERT INTO roveva_group_devices(group_id,device_key) SELECT 7,device_key FROM configured_devices",
        ahead, skewed.address(), stopped, stopped.substr(0, stopped.find('@')))));
  }
  const auto port = test::free_loopback_port();
  test::BackgroundProcess server({VEKO_BINARY, "serve", db_path, fmt::format("127.0.0.1:{}", port)});
  // Waits for the start message before the first request is sent.
  ASSERT_EQ(server.read_line(), fmt::format("Web 介面啟動: http://127.0.0.1:{}\n", port));
  auto admin = test::setup_first_admin(port);

  json todos = wait_for(admin, [&](const json& t) {
    return find(t, "device_offline:" + stopped) && find(t, "clock_drift:" + ahead);
  });
  // Stops the test if the wait ran out, because the lines below dereference what find returns.
  ASSERT_TRUE(find(todos, "device_offline:" + stopped)) << todos.dump();
  ASSERT_TRUE(find(todos, "clock_drift:" + ahead)) << todos.dump();
  EXPECT_EQ((*find(todos, "clock_drift:" + ahead))["reason"], "與系統時間相差約 2 分鐘，可能影響打卡時間。");
  EXPECT_EQ((*find(todos, "clock_drift:" + ahead))["signature"], "1to5m");
  EXPECT_EQ((*find(todos, "device_offline:" + stopped))["subject"],
            fmt::format("後門 · {}@1", stopped.substr(0, stopped.find('@'))));

  auto saved = json::parse(admin.post("/api/user/save", "user_no=12&name=王小明&card=1:00012&roveva_mode=1&zone=0&"
                                                        "group_id=7").body);
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  // The save stores the person but does not write to the controller, so an entry for the reachable
  // one should appear.
  todos = wait_for(admin, [&](const json& t) { return find(t, "device_pending:" + ahead); });
  ASSERT_TRUE(find(todos, "device_pending:" + ahead)) << todos.dump();
  EXPECT_EQ((*find(todos, "device_pending:" + ahead))["subject"], "前門：1 位待套用");
  EXPECT_FALSE(find(todos, "device_pending:" + stopped)) << "an offline controller counts no pending person";
  EXPECT_EQ(tray_todos(port), static_cast<std::int64_t>(todos.size())) << todos.dump();

  auto preview = json::parse(admin.post("/api/user/preview", "user_no=12").body);
  // The upload needs the token from the preview of the same person.
  auto upload = json::parse(
      admin.post("/api/user/upload", "user_no=12&preview_token=" + preview.value("preview_token", "")).body);
  todos = wait_for(admin, [&](const json& t) { return !find(t, "device_pending:" + ahead); });
  EXPECT_FALSE(find(todos, "device_pending:" + ahead)) << upload.dump() << todos.dump();

  // The companion counts what the administrator's list shows of the access and system areas.
  const auto before = tray_todos(port);
  EXPECT_EQ(before, static_cast<std::int64_t>(todos.size())) << todos.dump();
  // Only 1, 7 or 30 days are accepted; the entry must still be there to be dismissed next.
  auto refused = admin.post("/api/todos/snooze", "key=clock_drift:" + ahead + "&days=2");
  EXPECT_EQ(refused.status, "400 Bad Request");
  EXPECT_EQ(json::parse(refused.body)["msg"], "暫緩天數只能選 1、7 或 30 天");
  auto dismissed = admin.post("/api/todos/dismiss", "key=clock_drift:" + ahead);
  EXPECT_EQ(dismissed.status, "200 OK") << dismissed.body;
  EXPECT_FALSE(find(todos_of(admin), "clock_drift:" + ahead));
  // Dismissing takes the entry out of the tray count as well as out of the list.
  EXPECT_EQ(tray_todos(port), before - 1);
}

}  // namespace
}  // namespace veko::web
