// The built program's `serve` collecting a refused card read from a simulated
// controller: the door's camera stand-in is shot and the photo lands beside the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "db/open.h"
#include "event/event_fixture.h"
#include "support/http/background.h"
#include "support/http/scripted_peer.h"
#include "support/http/client.h"
#include "support/scoped_env.h"
#include "support/simulator/controller_sim.h"
#include "support/temp_dir.h"

namespace veko {
namespace {

// Runs the built program's serve command as a separate process and follows one event from
// controller to photo file. The database gets a controller, a camera and the link between them,
// and the simulator gets two events, all before the process starts. The test then polls the same
// database through its own connection until the results appear, and checks the row, the file and
// the camera's request count. jpeg() makes a body that starts with the JPEG marker bytes; its size
// must be at least 3.
std::string jpeg(std::size_t size) {
  std::string b(size, 'x');
  b[0] = '\xFF', b[1] = '\xD8', b[2] = '\xFF';
  return b;
}

// The controller clock's reading of this moment in local time (UTC+8).
test::EventFields event_now(std::uint8_t code) {
  const std::time_t t = std::time(nullptr) + 8 * 3600;
  std::tm tm{};
  // The eight hours are already added, so the UTC conversion gives UTC+8 fields whatever time zone
  // the machine uses.
  gmtime_r(&t, &tm);
  test::EventFields f;
  f.code = code;
  // tm_year counts from 1900, so 2027 is stored as 127 and becomes 27; tm_mon counts from 0, hence
  // the added 1.
  f.year = static_cast<std::uint8_t>(tm.tm_year % 100), f.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  f.day = static_cast<std::uint8_t>(tm.tm_mday), f.hour = static_cast<std::uint8_t>(tm.tm_hour);
  f.minute = static_cast<std::uint8_t>(tm.tm_min), f.second = static_cast<std::uint8_t>(tm.tm_sec);
  return f;
}

TEST(ServeSnapshots, ARefusedCardReadIsPhotographedByTheDoorsCamera) {
  // Declared first so that it is destroyed last, after the connection and the serve process that
  // use files in it.
  test::TempDir dir;
  test::ScopedEnv env;
  // Set before serve is launched, so that the child process can inherit both variables.
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  env.set("VEKO_ROVEVA_DATA_DIR", dir.path().string() + "/identity");
  const std::string db_path = dir.file("veko.db");
  auto conn = db::open_database(db_path);
  ASSERT_TRUE(conn) << conn.error().message;

  test::ScriptedPeer camera([](const test::PeerRequest&) { return test::PeerReply::http(200, jpeg(900), "image/jpeg"); });
  sim::ControllerSim ctrl(sim::Series::E);
  ASSERT_TRUE(ctrl.start());
  test::add_device(*conn, ctrl.address(), 1);
  // Must name the same address and node as add_device above, since camera_doors links the camera
  // to the controller through this key.
  const std::string key = device_key(ctrl.address(), 1);
  ASSERT_TRUE(conn->execute("INSERT INTO app_settings(key,value) VALUES('module_cameras','on') "
                            "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  ASSERT_TRUE(conn->execute("INSERT INTO cameras(id,name,host,snapshot_url,mode) VALUES(3,'門口',?1,?2,'abnormal')",
                            std::string("127.0.0.1"), camera.base_url() + "/snap.jpg"));
  ASSERT_TRUE(conn->execute("INSERT INTO camera_doors(camera_id,device_key) VALUES(3,?1)", key));
  ctrl.push_event(test::sim_event(event_now(11)));  // a normal pass: not for an 'abnormal' camera
  ctrl.push_event(test::sim_event(event_now(3)));   // refused

  test::BackgroundProcess serve(
      std::vector<std::string>{VEKO_BINARY, "serve", db_path, fmt::format("127.0.0.1:{}", test::free_loopback_port())});
  ASSERT_TRUE(serve.read_line().starts_with("Web 介面啟動"));
  // Waits for the photo row and the camera's success time together, as either may become visible
  // first. A failed read counts as "not yet" and polling goes on.
  ASSERT_TRUE(test::wait_until([&] {
    return conn->query_value<std::int64_t>("SELECT COUNT(*) FROM event_snapshots").value_or(0) == 1 &&
           conn->query_optional<std::string>("SELECT last_ok_at FROM cameras WHERE id=3 AND last_ok_at IS NOT NULL")
               .value_or(std::nullopt)
               .has_value();
  }));
  // The event's id is assigned when serve stores it, so it is looked up by the refused read's
  // code.
  const auto event_id = conn->query_value<std::int64_t>("SELECT id FROM roveva_events WHERE func_code=3").value();
  const auto rel = conn->query_value<std::string>("SELECT rel_path FROM event_snapshots").value();
  // The leading date folder depends on the day of the run, so just the end is compared.
  EXPECT_TRUE(rel.ends_with(fmt::format("/card_{}_cam3.jpg", event_id))) << rel;
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "snapshots" / rel), 900u);
  // One request for two events shows that the normal pass was not photographed.
  EXPECT_EQ(camera.request_count(), 1u);
}

}  // namespace
}  // namespace veko
