// An RTSP camera stand-in on 127.0.0.1: answers DESCRIBE, SETUP, PLAY and
// TEARDOWN (with Digest when asked, stale nonces included) and streams H.264
// as interleaved RTP (single units, STAP-A, FU-A) from a clip. Written from
// RTSP/RTP/H.264 payload rules; shares nothing with the server's client.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veko::test {

struct RtspStreamPlan {
  std::vector<std::vector<std::string>> access_units{};  // NAL units per timestamp, in order
  std::size_t fu_payload = 1200;                       // larger units go as FU-A
  bool stap_parameter_sets = true;                     // SPS and PPS in one STAP-A
  bool marker = true;                                  // marker bit on each unit's last packet
  std::size_t stray_bytes = 0;                         // junk before the first packet
  bool in_stream_message = false;                      // an RTSP request from the camera mid-stream
  bool hang_up = false;                                // close the connection after the last packet
};

struct RtspCameraConfig {
  std::string user{}, password{};  // empty user: no authentication
  bool stale_once = false;     // the first authenticated SETUP gets a stale nonce
  std::string sdp_codec = "H264";
  std::string sprop{};         // sprop-parameter-sets value, "" for none
  std::string content_base{};  // "" for none
  std::string control = "trackID=1";
  RtspStreamPlan stream{};
};

struct RtspLogEntry {
  std::string method, url, cseq, authorization;
};

class RtspCamera {
 public:
  explicit RtspCamera(RtspCameraConfig config);
  ~RtspCamera();
  RtspCamera(const RtspCamera&) = delete;
  RtspCamera& operator=(const RtspCamera&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/live") const;
  std::vector<RtspLogEntry> log() const;
  // The log once it holds `n` entries (the camera reads on its own thread), or as it is after 2 s.
  std::vector<RtspLogEntry> log_of_at_least(std::size_t n) const;

 private:
  void serve();
  void serve_one(int fd);
  void stream(int fd);

  RtspCameraConfig cfg_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<RtspLogEntry> log_;
  std::thread thread_;
};

// Base64 of the SPS and PPS, comma-separated, as a stream description writes them.
std::string sprop_of(const std::string& sps, const std::string& pps);

}  // namespace veko::test
