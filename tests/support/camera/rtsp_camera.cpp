/*
 * Runs a one-client-at-a-time RTSP server on its own thread. The constructor opens a loopback
 * listener and starts serve(), which hands each connection to serve_one(); that parses requests,
 * logs them, checks Digest credentials if a user is set, and answers. PLAY leads to stream(),
 * which turns the planned access units into RTP payloads, packets and interleaved frames on the
 * same socket. The log is shared with the test's thread and guarded by the mutex, while the
 * configuration is only read once the thread runs.
 */
#include "support/camera/rtsp_camera.h"

#include <cstring>
#include <utility>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http/digest_check.h"

namespace veko::test {
namespace {

// send() may take only part of the data, so this loops until all is out. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string b64(const std::string& in) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends: 4
  // input bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Frames a packet as '$', channel, 16-bit big-endian length, data: 300 bytes give the length bytes
// 01 2C. The length field limits a packet to 65535 bytes.
std::string interleaved(int channel, const std::string& rtp) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>((rtp.size() >> 8) & 0xFF);
  f += static_cast<char>(rtp.size() & 0xFF);
  return f + rtp;
}

std::string rtp_packet(std::uint16_t seq, std::uint32_t ts, bool marker, const std::string& payload) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(0x80);
  // Payload type 96 must match the rtpmap line in the DESCRIBE answer; the top bit is the marker.
  p[1] = static_cast<char>((marker ? 0x80 : 0) | 96);
  p[2] = static_cast<char>(seq >> 8), p[3] = static_cast<char>(seq & 0xFF);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>((ts >> (24 - 8 * i)) & 0xFF);
  p[8] = 0x12, p[9] = 0x34, p[10] = 0x56, p[11] = 0x78;
  return p + payload;
}

int nal_type(const std::string& n) { return static_cast<unsigned char>(n[0]) & 31; }

// The RTP payloads of one access unit.
std::vector<std::string> payloads_of(const std::vector<std::string>& nals, const RtspStreamPlan& plan) {
  std::vector<std::string> out;
  std::string stap;
  for (const auto& n : nals) {
    const int t = nal_type(n);
    if (plan.stap_parameter_sets && (t == 7 || t == 8)) {
      // 24 is the STAP-A type. Each unit inside follows its own 16-bit big-endian size.
      if (stap.empty()) stap = std::string(1, static_cast<char>(24));
      stap += static_cast<char>(n.size() >> 8);
      stap += static_cast<char>(n.size() & 0xFF);
      stap += n;
      continue;
    }
    // Flushing the collected parameter sets before any other unit keeps the stream order. The
    // exchange also empties the buffer, so a later run of sets starts a new STAP-A.
    if (!stap.empty()) out.push_back(std::exchange(stap, {}));
    if (n.size() <= plan.fu_payload) {
      out.push_back(n);
      continue;
    }
    // The FU indicator keeps the top three bits of the unit's header and replaces the type with
    // 28; the real type travels in the FU header below.
    const char indicator = static_cast<char>((static_cast<unsigned char>(n[0]) & 0xE0) | 28);
    // Starts at 1 because the header byte is not sent again. A 3000-byte unit with fu_payload 1200
    // gives offsets 1, 1201 and 2401, carrying 1200, 1200 and 599 bytes. fu_payload must be above
    // 0, or the offset would never advance.
    for (std::size_t off = 1; off < n.size(); off += plan.fu_payload) {
      const bool first = off == 1, last = off + plan.fu_payload >= n.size();
      std::string fu(1, indicator);
      fu += static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | t);
      fu += n.substr(off, plan.fu_payload);
      out.push_back(fu);
    }
  }
  if (!stap.empty()) out.push_back(stap);
  return out;
}

std::map<std::string, std::string> parse_request(const std::string& head, std::string& method, std::string& url) {
  std::map<std::string, std::string> h;
  const auto first_end = head.find("\r\n");
  const auto line = head.substr(0, first_end);
  method = line.substr(0, line.find(' '));
  url = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
  // pos stays on the CRLF in front of the next header. The caller cuts off the closing blank line,
  // so the last header has no CRLF and runs to the end of head.
  std::size_t pos = first_end;
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    const auto l = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = l.find(':');
    if (colon != std::string::npos) {
      auto v = l.substr(colon + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      // Names keep the client's spelling and are looked up case-sensitively; a repeated header
      // keeps its last value.
      h[l.substr(0, colon)] = v;
    }
    pos = next;
  }
  return h;
}

}  // namespace

std::string sprop_of(const std::string& sps, const std::string& pps) { return b64(sps) + "," + b64(pps); }

RtspCamera::RtspCamera(RtspCameraConfig config) : cfg_(std::move(config)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one; getsockname() below reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 8);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, since serve() uses the listener straight away.
  thread_ = std::thread([this] { serve(); });
}

RtspCamera::~RtspCamera() {
  // The flag is set before the shutdown so that a woken serve() sees it and leaves its loop. The
  // descriptor is closed only after the join, as the thread may still be using it. A client that
  // stays connected can delay the join until its recv() times out.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string RtspCamera::url(const std::string& path) const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RtspLogEntry> RtspCamera::log() const {
  std::lock_guard l(mu_);
  return log_;
}

std::vector<RtspLogEntry> RtspCamera::log_of_at_least(std::size_t n) const {
  for (int i = 0; i < 200; ++i) {
    if (auto l = log(); l.size() >= n) return l;
    ::poll(nullptr, 0, 10);
  }
  return log();
}

void RtspCamera::serve() {
  while (!stop_) {
    // The 50 ms timeout lets the loop notice stop_ even when no client connects.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void RtspCamera::stream(int fd) {
  // The whole stream is gathered in one string and sent at once, without pacing by timestamp.
  std::string out(cfg_.stream.stray_bytes, '#');
  std::uint16_t seq = 1;
  std::uint32_t ts = 90000;
  for (std::size_t u = 0; u < cfg_.stream.access_units.size(); ++u) {
    const auto parts = payloads_of(cfg_.stream.access_units[u], cfg_.stream);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      // Packets of one access unit share a timestamp, and only the last may carry the marker; the
      // sequence number runs on across units.
      out += interleaved(0, rtp_packet(seq++, ts, last && cfg_.stream.marker, parts[i]));
      out += interleaved(1, std::string(8, '\x81'));  // RTCP on the other channel
    }
    if (cfg_.stream.in_stream_message && u == 0) out += "GET_PARAMETER rtsp://x RTSP/1.0\r\nContent-Length: 4\r\n\r\nping";
    // 9000 ticks of the 90 kHz clock are 100 ms, which matches clips encoded at 10 frames per
    // second.
    ts += 9000;
  }
  send_all(fd, out);
}

void RtspCamera::serve_one(int fd) {
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The nonce and the stale flag belong to one connection; a new connection starts again at "n1".
  std::string buf, nonce = "n1";
  bool staled = false;
  for (;;) {
    std::size_t end;
    // Bytes beyond the first blank line stay in buf, so a request that arrived together with the
    // previous one is still answered.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char b[2048];
      const auto n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return;
      buf.append(b, static_cast<std::size_t>(n));
    }
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    std::string method, url;
    auto h = parse_request(head, method, url);
    {
      std::lock_guard l(mu_);
      // Logged before the credential check, so refused requests appear too; a missing header is
      // logged as "".
      log_.push_back({method, url, h["CSeq"], h["Authorization"]});
    }
    const std::string cseq = "RTSP/1.0 {S}\r\nCSeq: " + h["CSeq"] + "\r\n";
    auto reply = [&](const std::string& status, const std::string& extra, const std::string& body = "") {
      std::string r = cseq;
      r.replace(r.find("{S}"), 3, status);
      r += extra;
      if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      return send_all(fd, r + "\r\n" + body);
    };
    if (method == "TEARDOWN") {
      reply("200 OK", "");
      return;
    }
    if (!cfg_.user.empty()) {
      const bool valid = digest_valid(h["Authorization"], method, "cam", nonce, cfg_.user, cfg_.password);
      // Correct credentials are refused once here, and the nonce changes with it: the repeated
      // SETUP passes only with a digest computed over "n2".
      if (valid && cfg_.stale_once && !staled && method == "SETUP") {
        staled = true;
        nonce = "n2";
        reply("401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", stale=TRUE, qop=\"auth\"\r\n");
        continue;
      }
      if (!valid) {
        reply("401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"" + nonce + "\", qop=\"auth\"\r\n");
        continue;
      }
    }
    if (method == "DESCRIBE") {
      // The audio section comes first, so a client has to look for the video section and its
      // control value instead of taking the first one.
      std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\na=control:*\r\nm=audio 0 RTP/AVP 0\r\n"
                        "a=control:audio\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 " + cfg_.sdp_codec + "/90000\r\n";
      if (!cfg_.sprop.empty()) sdp += "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + cfg_.sprop + "\r\n";
      sdp += "a=control:" + cfg_.control + "\r\n";
      std::string extra = "Content-Type: application/sdp\r\n";
      if (!cfg_.content_base.empty()) extra += "Content-Base: " + cfg_.content_base + "\r\n";
      reply("200 OK", extra, sdp);
    } else if (method == "SETUP") {
      // Channels 0 and 1 are fixed whatever the client asked for, because stream() sends RTP on 0
      // and RTCP on 1.
      reply("200 OK", "Session: 12345678;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    } else if (method == "PLAY") {
      reply("200 OK", "Session: 12345678\r\n");
      stream(fd);
      // Without hang_up the loop goes on, so requests sent after the stream, such as TEARDOWN, are
      // still answered.
      if (cfg_.stream.hang_up) return;
    } else {
      reply("405 Method Not Allowed", "");
    }
  }
}

}  // namespace veko::test
