// Snapshot storage, retention and the capture workers against a camera stand-in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cameras/snapshot_queue.h"
#include "cameras/snapshot_store.h"
#include "db/open.h"
#include "support/fake_clock.h"
#include "support/http/scripted_peer.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace veko::cameras {
namespace {
namespace fs = std::filesystem;

// Takes snapshot jobs through storage, pruning, capture and the queue. job() writes a camera row
// and builds the matching SnapshotJob; process_snapshot_job then runs on the test's own thread, so
// its files, rows and counters can be checked as soon as it returns. Pauses, picture reuse and
// capture counters live for the whole process, which is why tests use their own camera ids and
// compare counters before and after. Time comes from the fake clock and moves without real
// waiting.
std::string jpeg(std::size_t size, char fill = 'x') {
  std::string b(size, fill);
  b[0] = '\xFF', b[1] = '\xD8', b[2] = '\xFF';
  return b;
}

class Snapshots : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1");
    env_.set("VEKO_ROVEVA_DATA_DIR", dir_.path().string() + "/identity");
    path_ = dir_.file("roveva.db");
    auto conn = db::open_database(path_);
    ASSERT_TRUE(conn) << conn.error().message;
    conn_.emplace(std::move(*conn));
  }
  // Camera ids stay apart across tests: the pause and reuse tables live for the process.
  SnapshotJob job(std::int64_t camera_id, std::string url, std::int64_t event_id = 5120) {
    // Calling this again with the same id replaces the whole row, which also resets last_error and
    // last_ok_at.
    auto st = conn_->prepare("INSERT OR REPLACE INTO cameras(id,name,host,snapshot_url) VALUES(?1,'門口',?2,?3)");
    EXPECT_TRUE(st);
    st->bind_all(camera_id, std::string_view("127.0.0.1"), url);
    EXPECT_TRUE(st->run());
    // Filled by hand, not read back from the table. Tests set the login on the returned job, so
    // those changes never reach the camera row.
    Camera cam;
    cam.id = camera_id;
    cam.name = "門口";
    // Moved only now because the insert above binds the same string.
    cam.snapshot_url = std::move(url);
    return enqueue_event_snapshots(cam, path_, "card", event_id, "2027-01-01 08:00:05");
  }
  std::string camera_error(std::int64_t id) {
    return conn_->query_value<std::string>("SELECT last_error FROM cameras WHERE id=?1", id).value();
  }
  std::int64_t rows() { return conn_->query_value<std::int64_t>("SELECT COUNT(*) FROM event_snapshots").value(); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  test::FakeClock clock_;
  // Needs clock_ to be constructed first. Likewise dir_ comes before conn_, so the connection
  // closes before the directory goes.
  ScopedClock scoped_{clock_};
  std::string path_;
  std::optional<db::Connection> conn_;
};

TEST(CameraFingerprint, SipHashOneThreeWithZeroKeys) {
  // SipHash works in 8-byte words: "a" covers a short tail, "abcdefgh" exactly one full word.
  EXPECT_EQ(siphash13_zero_key("a"), 4644417185603328019ULL);
  EXPECT_EQ(siphash13_zero_key("abcdefgh"), 4574395652268504554ULL);
  EXPECT_EQ(camera_settings_fingerprint("http://10.0.0.5/snap.jpg", "admin", "pw"), 5015593570798928523ULL);
  // A changed password must change the fingerprint;
  // AWrongPasswordPausesFifteenMinutesUntilTheSettingsChange depends on it to end a pause.
  EXPECT_NE(camera_settings_fingerprint("http://10.0.0.5/snap.jpg", "admin", "pw2"),
            camera_settings_fingerprint("http://10.0.0.5/snap.jpg", "admin", "pw"));
}

TEST_F(Snapshots, StoredBesideTheDatabaseWithOneRowPerEventAndCamera) {
  auto j = job(101, "http://127.0.0.1:1/");
  ASSERT_TRUE(store_snapshot(*conn_, path_, j, jpeg(100, 'a')));
  // The folder is the event's date, not the capture day; the name joins origin, event id and
  // camera id.
  const fs::path file = dir_.path() / "snapshots/2027-01-01/card_5120_cam101.jpg";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(conn_->query_value<std::string>("SELECT rel_path FROM event_snapshots").value(),
            "2027-01-01/card_5120_cam101.jpg");
  ASSERT_TRUE(store_snapshot(*conn_, path_, j, jpeg(300, 'b')));
  EXPECT_EQ(rows(), 1);  // the second picture replaces the first, file and row
  EXPECT_EQ(fs::file_size(file), 300u);
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT size_bytes FROM event_snapshots").value(), 300);

  // The date becomes a folder name, so it must have exactly the YYYY-MM-DD shape. A missing zero,
  // an extra character and a path are all refused.
  for (const char* bad : {"2027-1-1", "2027-01-01x", "../../etc/x"}) {
    j.event_date = bad;
    EXPECT_FALSE(store_snapshot(*conn_, path_, j, jpeg(100))) << bad;
  }
  // The refused dates left no row behind.
  EXPECT_EQ(rows(), 1);
  for (auto [p, safe] : std::initializer_list<std::pair<const char*, bool>>{
           {"2027-01-01/a.jpg", true}, {"", false}, {"/etc/passwd", false}, {"\\x", false}, {"a/../b", false},
           {"c:x", false}}) {
    EXPECT_EQ(is_safe_snapshot_path(p), safe) << p;
  }

  auto stats = camera_storage_stats(*conn_);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["count"], 1);
  // 1572864 is 1.5 * 1024 * 1024, so a "MB" here is a MiB. The figure comes from the size_bytes
  // column; the file on disk still has 300 bytes.
  ASSERT_TRUE(conn_->exec_script("UPDATE event_snapshots SET size_bytes=1572864"));
  EXPECT_EQ((*camera_storage_stats(*conn_))["used_mb"], 1.5);
}

TEST_F(Snapshots, PruningByAgeThenSizeRowsBeforeFiles) {
  const fs::path snaps = dir_.path() / "snapshots";
  fs::create_directories(snaps / "2026-10-01");
  fs::create_directories(snaps / "2026-12-30");
  fs::create_directories(snaps / "empty-folder");
  fs::create_directories(snaps / "keep");
  std::ofstream(snaps / "2026-10-01/card_1_cam1.jpg") << "old";
  std::ofstream(snaps / "2026-12-30/card_2_cam1.jpg") << "new";
  std::ofstream(snaps / "2026-12-30/card_3_cam1.jpg") << "new";
  std::ofstream(snaps / "keep/stray.jpg") << "stray";
  // Lies one level above the snapshots folder, exactly where row 4's "../outside.jpg" points.
  std::ofstream(dir_.path() / "outside.jpg") << "outside";
  // The fake clock stands at 2027-01-01 08:00 local; 61 days back is 2026-11-01.
  ASSERT_TRUE(conn_->exec_script(
      "INSERT INTO event_snapshots(id,event_origin,event_id,camera_id,rel_path,size_bytes,captured_at) VALUES"
      "(1,'card',1,1,'2026-10-01/card_1_cam1.jpg',3,'2026-10-31 07:00:00'),"
      "(2,'card',2,1,'2026-12-30/card_2_cam1.jpg',62914560,'2026-12-30 09:00:00'),"
      "(3,'card',3,1,'2026-12-30/card_3_cam1.jpg',62914560,'2026-12-30 09:00:01'),"
      "(4,'card',4,1,'../outside.jpg',10,'2026-10-02 00:00:00');"
      "INSERT INTO app_settings(key,value) VALUES('camera_max_mb','100')"));
  // Age goes by captured_at, which removes rows 1 and 4. Rows 2 and 3 claim 60 MiB each, 120 in
  // total against a limit of 100, so row 2, older by one second, goes as well. Sizes are read from
  // the rows; the files hold three bytes.
  auto deleted = prune_snapshots(*conn_, path_);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, 3u);  // two by age, then the oldest until 60 MiB <= 100 MiB
  EXPECT_EQ(conn_->query_value<std::int64_t>("SELECT id FROM event_snapshots").value(), 3);
  // A date folder is removed once its last picture is gone.
  EXPECT_FALSE(fs::exists(snaps / "2026-10-01"));
  EXPECT_FALSE(fs::exists(snaps / "2026-12-30/card_2_cam1.jpg"));
  EXPECT_TRUE(fs::exists(snaps / "2026-12-30/card_3_cam1.jpg"));
  EXPECT_FALSE(fs::exists(snaps / "empty-folder"));
  // A file that no row mentions is left alone, and it keeps its folder in place.
  EXPECT_TRUE(fs::exists(snaps / "keep/stray.jpg"));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.jpg"));  // an unsafe path deletes the row only
}

TEST_F(Snapshots, ACaptureStoresThePictureAndTheCameraStatus) {
  test::ScriptedPeer cam([](const test::PeerRequest&) { return test::PeerReply::http(200, jpeg(2000), "image/jpeg"); });
  const auto ok_before = capture_stats().ok.load();
  process_snapshot_job(job(201, cam.base_url() + "/snap.jpg", 1));
  process_snapshot_job(job(201, cam.base_url() + "/snap.jpg", 2));  // within 1.5 s: the same picture
  EXPECT_EQ(cam.request_count(), 1u);
  EXPECT_EQ(rows(), 2);
  // The counter follows finished jobs, not requests: two jobs succeeded on one picture.
  EXPECT_EQ(capture_stats().ok.load() - ok_before, 2u);
  EXPECT_TRUE(fs::exists(dir_.path() / "snapshots/2027-01-01/card_2_cam201.jpg"));
  EXPECT_EQ(camera_error(201), "");
  // The second job() call replaced the camera row, so this time was written by the job that reused
  // the picture.
  EXPECT_FALSE(conn_->query_value<std::optional<std::string>>("SELECT last_ok_at FROM cameras WHERE id=201")
                   .value()
                   .value_or("")
                   .empty());
  // One millisecond beyond the reuse time, so the next job has to ask the camera again.
  clock_.advance(std::chrono::milliseconds(1501));
  process_snapshot_job(job(201, cam.base_url() + "/snap.jpg", 3));
  EXPECT_EQ(cam.request_count(), 2u);
}

TEST_F(Snapshots, AWrongPasswordPausesFifteenMinutesUntilTheSettingsChange) {
  // The first request of a capture gets a Basic challenge and the one with the login gets 403, so
  // each capture costs two requests.
  test::ScriptedPeer cam([](const test::PeerRequest& r) {
    if (r.header("Authorization").empty())
      return test::PeerReply::http(401, "", "", {{"WWW-Authenticate", R"(Basic realm="c")"}});
    return test::PeerReply::http(403, "");
  });
  // Built once and reused: another job() call would replace the row and wipe the error text
  // checked below.
  auto j = job(301, cam.base_url() + "/snap.jpg");
  j.camera.username = "admin";
  j.camera.password = "wrong";
  process_snapshot_job(j);
  EXPECT_EQ(camera_error(301), "攝影機帳號或密碼錯誤（HTTP 403）；已暫停自動抓拍 15 分鐘，請修改帳密或按「重拍」確認");
  const auto paused_before = capture_stats().skip_paused.load();
  EXPECT_FALSE(snapshot_queue().post(j));  // a paused camera takes no queue place
  clock_.advance(std::chrono::seconds(899));
  // 899 seconds is one short of the 15 minutes, so the job is still skipped.
  process_snapshot_job(j);
  // One skip comes from post() and one from process_snapshot_job; neither contacted the camera.
  EXPECT_EQ(capture_stats().skip_paused.load() - paused_before, 2u);
  EXPECT_EQ(cam.request_count(), 2u);
  j.camera.password = "right";  // a new fingerprint captures at once
  process_snapshot_job(j);
  // Two earlier requests plus the challenge and the retry of the new attempt.
  EXPECT_EQ(cam.request_count(), 4u);
}

TEST_F(Snapshots, NetworkFailuresBackOffAndAStoredPasswordThatCannotBeOpenedIsNotSent) {
  auto j = job(401, "http://127.0.0.1:1/snap.jpg");
  // The pause grows with each failure in a row and stays at 300 seconds.
  for (std::int64_t pause : {30, 60, 120, 300, 300}) {
    process_snapshot_job(j);
    EXPECT_TRUE(camera_error(401).ends_with(fmt::format("（自動抓拍 {} 秒後再試）", pause))) << camera_error(401);
    // The job carries no login, so the fingerprint is built from two empty strings; other values
    // would look up a different pause.
    EXPECT_TRUE(camera_paused(401, camera_settings_fingerprint(j.camera.snapshot_url, "", "")));
    // Advancing by exactly the pause must end it, so the end point itself no longer counts as
    // paused.
    clock_.advance(std::chrono::seconds(pause));
    EXPECT_FALSE(camera_paused(401, camera_settings_fingerprint(j.camera.snapshot_url, "", "")));
  }
  EXPECT_TRUE(camera_error(401).starts_with("無法連線攝影機："));

  test::ScriptedPeer cam([](const test::PeerRequest&) { return test::PeerReply::http(200, jpeg(100), "image/jpeg"); });
  auto k = job(402, cam.base_url() + "/snap.jpg");
  k.camera.username = "admin";
  k.camera.password = "enc1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  process_snapshot_job(k);
  // The capture stops before any network traffic, so the stored text is never sent as a password.
  EXPECT_EQ(cam.request_count(), 0u);
  // This camera starts at 30 seconds although camera 401 had reached 300: failures are counted per
  // camera.
  EXPECT_EQ(camera_error(402), "攝影機密碼無法解開，請重新輸入密碼（自動抓拍 30 秒後再試）");
}

TEST_F(Snapshots, DelaysAreCappedAtThreeSeconds) {
  test::ScriptedPeer cam([](const test::PeerRequest&) { return test::PeerReply::http(200, jpeg(100), "image/jpeg"); });
  auto j = job(501, cam.base_url() + "/snap.jpg");
  j.camera.delay_ms = 10'000;
  const auto before = clock_.steady_now();
  process_snapshot_job(j);
  // The wait runs on the fake clock, so the difference is exact: 10 seconds asked for, 3 granted.
  EXPECT_EQ(clock_.steady_now() - before, std::chrono::milliseconds(3000));
}

TEST_F(Snapshots, TheQueueHoldsThirtyTwoJobs) {
  // Nothing takes jobs out of this queue, so it fills up: 32 are accepted and the next is refused.
  SnapshotQueue queue(32, 0);
  const auto full_before = capture_stats().skip_queue_full.load();
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(queue.post(job(601, "http://127.0.0.1:1/", i)));
  EXPECT_FALSE(queue.post(job(601, "http://127.0.0.1:1/", 33)));
  EXPECT_EQ(capture_stats().skip_queue_full.load() - full_before, 1u);
}

TEST_F(Snapshots, NoCamerasWhileTheModuleIsOff) {
  ASSERT_TRUE(conn_->exec_script(
      "INSERT INTO cameras(id,name,host,snapshot_url) VALUES(701,'a','10.0.0.5','http://10.0.0.5/');"
      "INSERT INTO camera_doors(camera_id,device_key) VALUES(701,'10.0.0.9:4370@1');"
      "INSERT INTO app_settings(key,value) VALUES('module_cameras','off') "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  // A switched-off module gives an empty list, not an error, even though the door has a camera
  // linked.
  EXPECT_TRUE(cameras_for_event_door(*conn_, path_, "10.0.0.9:4370@1").value().empty());
  ASSERT_TRUE(conn_->exec_script("UPDATE app_settings SET value='on' WHERE key='module_cameras'"));
  // The setting is read on each call, so switching it on takes effect without reopening the
  // database.
  EXPECT_EQ(cameras_for_event_door(*conn_, path_, "10.0.0.9:4370@1").value().size(), 1u);
}

}  // namespace
}  // namespace veko::cameras
