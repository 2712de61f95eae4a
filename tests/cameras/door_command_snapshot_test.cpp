// Door commands are photographed only by the door's cameras that take every event.
#include <gtest/gtest.h>

#include <thread>

#include "cameras/event_snapshots.h"
#include "cameras/snapshot_store.h"
#include "db/open.h"
#include "support/http/scripted_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::cameras {
namespace {

// Sends one door command to a door watched by two cameras, one in mode all and one in mode
// abnormal, and checks that just the first is photographed. Pictures are taken in the background,
// so the test polls the snapshot table before checking the stored row and the requests.
TEST(DoorCommandSnapshots, OnlyCamerasThatTakeEveryEvent) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
  const auto path = dir.file("t.db");
  auto conn = db::open_database(path);
  ASSERT_TRUE(conn) << conn.error().message;
  std::string jpeg(500, 'x');
  // The capture code insists on these JPEG start bytes, so plain filler would be refused.
  jpeg[0] = '\xFF', jpeg[1] = '\xD8', jpeg[2] = '\xFF';
  test::ScriptedPeer cam([&](const test::PeerRequest&) { return test::PeerReply::http(200, jpeg, "image/jpeg"); });
  ASSERT_TRUE(conn->execute("INSERT INTO app_settings(key,value) VALUES('module_cameras','on') "
                            "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  // Each camera's mode is also its picture path, so the request target tells which camera was
  // asked.
  for (auto [id, mode] : {std::pair{801, "all"}, std::pair{802, "abnormal"}}) {
    ASSERT_TRUE(conn->execute("INSERT INTO cameras(id,name,host,snapshot_url,mode) VALUES(?1,'門',?2,?3,?4)", id,
                              std::string("127.0.0.1"), cam.base_url() + "/" + mode + ".jpg", std::string(mode)));
    ASSERT_TRUE(conn->execute("INSERT INTO camera_doors(camera_id,device_key) VALUES(?1,'10.0.0.9:4370@1')", id));
  }
  queue_door_command_snapshots(*conn, path, "10.0.0.9:4370@1", 42);
  // Waits at most 500 times 10 ms, about five seconds, and stops at the first stored row.
  for (int i = 0; i < 500 && conn->query_value<std::int64_t>("SELECT COUNT(*) FROM event_snapshots").value_or(0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(conn->query_value<std::string>("SELECT event_origin||' '||event_id||' '||camera_id FROM event_snapshots").value(),
            "system 42 801");
  EXPECT_EQ(cam.request_count(), 1u);
  EXPECT_EQ(cam.requests()[0].target, "/all.jpg");
}

}  // namespace
}  // namespace veko::cameras
