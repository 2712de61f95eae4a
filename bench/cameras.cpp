// Camera snapshot costs, each against a baseline in the same run:
// (a) 50 events on 50 doors, one Digest camera stand-in each, through the
//     snapshot queue and workers to stored photos, against one curl --digest
//     run fetching the same JPEG 50 times (snapshots per second, ratio);
// (b) 50 events at one door within a second: captures against stored rows;
// (c) a 3840 x 2160 key frame decoded, halved and encoded, as a share of the
//     4,500 ms RTSP capture budget.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cameras/event_snapshots.h"
#include "cameras/h264_frame.h"
#include "cameras/snapshot_queue.h"
#include "db/open.h"
#include "support/camera/h264_clip.h"
#include "support/http/digest_check.h"
#include "support/http/scripted_peer.h"
#include "support/temp_dir.h"

using namespace veko;
using Clock = std::chrono::steady_clock;

namespace {

void fail_if(bool bad, const char* what) {
  if (!bad) return;
  fmt::print(stderr, "bench cameras: {} failed\n", what);
  std::exit(1);
}

// 60,000 bytes that begin like a JPEG (FF D8 FF) and go on as filler. It can be fetched and stored
// as a photo but holds no image to decode.
std::string picture() {
  std::string b(60'000, 'x');
  b[0] = '\xFF', b[1] = '\xD8', b[2] = '\xFF';
  return b;
}

// A request without a valid Digest answer gets a 401 with the challenge, and the repeated request
// gets the picture. One capture that starts without credentials thus takes two exchanges, which is
// why part (b) halves the request count.
test::PeerReply digest_camera(const test::PeerRequest& r, const std::string& jpeg) {
  if (!test::digest_valid(r.header("Authorization"), "GET", "cam", "n1", "admin", "pw"))
    return test::PeerReply::http(401, "", "", {{"WWW-Authenticate", R"(Digest realm="cam", nonce="n1", qop="auth")"}});
  return test::PeerReply::http(200, jpeg, "image/jpeg");
}

// A failed query counts as 0 rows, so wait_rows simply polls again.
std::int64_t rows(db::Connection& conn) { return conn.query_value<std::int64_t>("SELECT COUNT(*) FROM event_snapshots").value_or(0); }

// Returns the seconds since start, not since the call, so the time spent posting jobs is included.
// The 120 s limit is counted from start as well.
double wait_rows(db::Connection& conn, std::int64_t n, Clock::time_point start) {
  while (rows(conn) < n) {
    fail_if(Clock::now() - start > std::chrono::seconds(120), "waiting for photos");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the job for one event; the caller still has to post it to the queue. The id tells cameras
// apart: part (a) uses 1000 to 1049, part (b) uses 2000 for all its events.
cameras::SnapshotJob job(std::int64_t id, const std::string& url, const std::string& path, std::int64_t event) {
  cameras::Camera c;
  c.id = id, c.name = fmt::format("cam{}", id), c.snapshot_url = url, c.username = "admin", c.password = "pw";
  return cameras::enqueue_event_snapshots(c, path, "card", event, "2027-01-01 08:00:00");
}

}  // namespace

int main() {
  ::setenv("VEKO_ROVEVA_ALLOW_LOOPBACK_DEVICES", "1", 1);
  test::TempDir dir;
  const std::string path = dir.file("bench.db");
  auto conn = db::open_database(path);
  fail_if(!conn, "open");
  const std::string jpeg = picture();

  // (a)
  std::vector<std::unique_ptr<test::ScriptedPeer>> peers;
  for (int i = 0; i < 50; ++i)
    peers.push_back(std::make_unique<test::ScriptedPeer>([&](const test::PeerRequest& r) { return digest_camera(r, jpeg); }));
  // The clock starts before the first post, so time spent waiting for a place in the queue counts
  // against the snapshot rate.
  auto start = Clock::now();
  // The queue holds 32: a burst larger than that waits for places here.
  for (int i = 0; i < 50; ++i)
    while (!cameras::snapshot_queue().post(job(1000 + i, peers[static_cast<std::size_t>(i)]->base_url() + "/snap.jpg", path, i + 1)))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double ours = wait_rows(*conn, 50, start);

  test::ScriptedPeer one([&](const test::PeerRequest& r) { return digest_camera(r, jpeg); });
  std::string cmd = "curl -s --digest -u admin:pw";
  // Each URL gets its own -o, since curl pairs outputs with URLs one to one. All 50 fetches go to
  // one curl process, so its start-up is paid once.
  for (int i = 0; i < 50; ++i) cmd += fmt::format(" -o /dev/null {}/snap.jpg", one.base_url());
  start = Clock::now();
  // A non-zero status ends the run, for example when the shell can't find curl.
  fail_if(std::system(cmd.c_str()) != 0, "curl");
  const double curl = std::chrono::duration<double>(Clock::now() - start).count();
  // The ratio of the two rates reduces to curl / ours. With 0.5 s here and 1 s for curl, that is
  // 100 against 50 photos per second, a ratio of 2.
  fmt::print("(a) 50 events on 50 doors: {:.1f} photos/s; curl --digest, 50 fetches in one run: {:.1f}/s; ratio {:.2f}\n",
             50 / ours, 50 / curl, curl / ours);

  // (b)
  test::ScriptedPeer door([&](const test::PeerRequest& r) { return digest_camera(r, jpeg); });
  // The counter belongs to the whole process and the retried posts of part (a) may have raised it,
  // so only the difference counts here.
  const auto skipped_before = cameras::capture_stats().skip_queue_full.load();
  start = Clock::now();
  // Unlike part (a), a refused post isn't retried; the event is dropped.
  for (int i = 0; i < 50; ++i) (void)cameras::snapshot_queue().post(job(2000, door.base_url() + "/snap.jpg", path, 100 + i));
  const auto skipped = cameras::capture_stats().skip_queue_full.load() - skipped_before;
  // The table already holds the 50 rows of part (a), so the target is 100 less the skipped events.
  // With 18 skipped it waits for 82 rows, of which 32 are new.
  wait_rows(*conn, 100 - static_cast<std::int64_t>(skipped), start);
  fmt::print("(b) 50 events at one door: {} captures (HTTP exchanges {}) for {} stored rows; {} skipped as the queue was full\n",
             door.request_count() / 2, door.request_count(), rows(*conn) - 50,
             skipped);

  // (c)
  auto clip = test::encode_h264_clip(3840, 2160, 1, 1);
  std::string sps, pps;
  std::vector<std::string> units;
  // In H.264, NAL type 7 is the sequence parameter set and type 8 the picture parameter set. The
  // decoder takes these two separately; everything else is passed as the frame's units.
  for (const auto& n : clip.nals) {
    const int t = test::nal_type(n);
    if (t == 7) sps = n;
    else if (t == 8) pps = n;
    else units.push_back(n);
  }
  start = Clock::now();
  auto out = cameras::decode_key_frame(sps, pps, units);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Checks both levels: the call may fail, or succeed without yielding a picture. The size printed
  // below needs both.
  fail_if(!out || !*out, "decode");
  // ms / 45 is ms / 4,500 times 100, so 450 ms prints as 10 %.
  fmt::print("(c) 3840x2160 key frame to a {} byte JPEG in {:.0f} ms: {:.1f} % of the 4,500 ms budget\n", (*out)->size(), ms,
             ms / 45.0);
  return 0;
}
